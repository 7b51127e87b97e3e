#pragma once
// Connection states that the signal client reports to its owner, and the callback that carries them.

// The code handed to the signal-state callback.
enum SignalState : int {
  kSignalRegistered = 0,  // the registration reply arrived while the start waited for it
  kSignalLost = 1,        // connection lost, or no registration reply at start
  kSignalConnected = 2,   // the own topic is subscribed (at start and after every reconnection)
  kSignalKickedOut = 3,   // another device logged in with this id; text = the message's source id
  kSignalRefused = 4,     // the first connection was refused for user name or password (code 4)
};

// (user pointer, SignalState, length of text, text). Only the kick-out carries a text (the source id
// of the message); every other state comes with length 0 and no text. Called from the client's task
// thread and from the MQTT library's threads.
typedef void (*SignalStateCallback)(void* user, int state, int length, const char* text);
