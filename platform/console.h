// The console: standard output, set up at the start of a run and checked at
// its end, and the key wait after the usage text.
#pragma once

#include <cstdio>
#include <string>

// Standard output shows each line at once on a terminal and is buffered in
// 512-byte blocks when redirected. Call once before writing anything.
void SetUpStandardOutput();

// Writes text to standard output. Should the system refuse it, the reason is
// kept for FlushStandardOutput: the C library keeps only that something was
// lost.
void WriteStandardOutput(const std::string& text);

// Flushes standard output. Returns "" as long as all of it has arrived,
// otherwise the text of the line a program prints about that at its end:
// "write error on standard output: <reason>", the reason of the first loss
// (a full disk, a device that takes nothing, a pipe whose reader has gone
// while SIGPIPE is ignored). With `close`, at the very end of a run, the
// stream is closed too, and a close that fails is a loss: some systems (a
// network file system) tell of a failed write only then. Nothing may be
// written to standard output after that.
std::string FlushStandardOutput(bool close = false);

// Writes UTF-8 text, such as a line that names a file, to standard output
// or standard error (`stream`): the bytes as they are, except on a Windows
// console, which is given the characters themselves (the console's code page
// could show few of them).
void WriteText(std::FILE* stream, const std::string& text);

// Waits for one key from the controlling terminal (on Windows the console),
// not standard input, with no echo; returns at once when there is none.
void WaitForKey();
