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
#include <sys/types.h>

// A connect() of the library on fd has started and is under way (true) or has ended at once
// (false). Ends the library's sleeps under way, so that its receive thread watches the socket.
void KmqttNoteConnect(int fd, bool under_way);
