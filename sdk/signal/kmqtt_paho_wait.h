#pragma once
// How the MQTT library waits for its sockets. The copy of its static archive that the library is
// linked from (see cmake/deps.cmake) calls kmqtt_paho_poll in place of poll() and kmqtt_paho_usleep
// in place of usleep(); the connect hook (kmqtt_bind.cpp) tells this file about every connect.
//
// Why: the library's receive thread takes a new connection in one round late. With no socket to
// watch it sleeps 100 ms at a time, and a socket whose TCP connect is under way is taken as
// connected only after the thread's wait for readable sockets returns, which a connecting socket
// never is: that wait ran out its whole second first. Only the process's first connection escaped
// (the thread's first round waits 10 ms), so every initialisation after it took a second longer.
// Here a connect ends the library's sleeps, and the wait for readable sockets also returns once a
// connecting socket is writable (its connect done or failed); the library then sees the connect
// finished as if the second had passed.
//
// The library adds a new socket to its set before it connects it, from another thread than the one
// that waits, so a wait can begin with the socket in its set before the connect is known here. Every
// change of a connect therefore also ends a wait for readable sockets under way, which then begins
// again over what is left of its time with the connect's new state.
#include <sys/types.h>

enum class KmqttConnectStep {
  kStarting,  // connect() is about to be called on the socket
  kUnderWay,  // connect() returned with the connect in progress
  kEnded,     // connect() returned done or failed
};

// A step of a connect() of the library on fd. Ends the library's sleeps and waits under way, so
// that its receive thread watches the socket as it now stands.
void KmqttNoteConnect(int fd, KmqttConnectStep step);
