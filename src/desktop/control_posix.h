#pragma once

// The control socket on Linux: the running program listens on a Unix socket of its display
// in the user's runtime folder; `pixelpress --send` connects to it.

#include <string>

#include "desktop/desktop.h"

// Listens on this display's socket; false, with why in problem (and nothing listens), when
// another program of this user already does, no private folder can be had, or something else
// stands at the socket's path.
bool openControlSocket(std::string& problem);
// The listening socket, -1 without one.
int controlSocketFd();
// Commands taken in so far, by takeInControlCommands or takeControlCommand.
unsigned long long controlCommandsTaken();
// Takes in the commands waiting on the socket, without waiting for any.
void takeInControlCommands();
// While the program waits for the user (the pointer overlay's click), every command is
// answered at once and not carried out, with why ("waits for a click ..."); nullptr: taken
// again.
void refuseControlCommandsWhile(const char* why);
// A descriptor readable when either fd is (fd may be -1); made once, for the same pair.
int eitherReadable(int fd, int otherFd);
// Where this display's socket is, or why there is none (problem).
std::string controlSocketPath(std::string& problem);
