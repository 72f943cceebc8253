#pragma once

// The diagnostic lines (writeDiagnosticLine), written by diagnostics_posix.cpp or
// win32/diagnostics.cpp: a line sent counts as output for desktopMark.

#include <cstdint>

std::uint64_t diagnosticLinesWritten();
// Waits a moment for the lines written so far to go out, before the program ends.
void drainDiagnosticLines();
