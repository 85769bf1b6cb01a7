#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs the built mwcgi program as a web server would: one process with an
// exact environment, the request body on standard input, and standard
// output and standard error captured.
struct MwcgiRun {
  // The zeroth argument, which names the client ("/cgi-bin/shop.cgi").
  // Null-like absence (no arguments at all) when noArguments is set.
  std::string argv0;
  bool noArguments = false;
  // Command-line words after the zeroth argument.
  std::vector<std::string> moreArgs;
  // "NAME=value" entries; nothing else is passed.
  std::vector<std::string> env;
  // The bytes on standard input; descriptor 0 is closed when absent.
  std::optional<std::string> input;
  // What standard input is: a pipe (fcgiwrap, lighttpd with a small body),
  // a socket (Apache's mod_cgid), a regular file holding the input
  // (lighttpd with a large body), or /dev/zero (the input is not used).
  enum class InputKind { kPipe, kSocket, kFile, kZeros };
  InputKind inputKind = InputKind::kPipe;
  // Close the reading end of standard output at once, as a web server that
  // stopped reading does.
  bool stopReadingOutput = false;
  // When >= 0, stop reading standard output (close its reading end) once
  // this many bytes have arrived.
  long stopReadingOutputAfter = -1;
  // Start the program with descriptor 2 closed.
  bool closeStandardError = false;
  // Called with the whole output so far each time more of it arrives.
  std::function<void(const std::string& out)> onOutput;
  int timeoutMs = 60000;
};

struct MwcgiResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 unless the program exited
  int signal = 0;       // the signal that ended it, if any
  bool timedOut = false;
  long elapsedMs = 0;  // from the start to the end of the program
  bool started = false;
};

// The path of the program under test.
const char* MwcgiPath();

MwcgiResult RunMwcgi(const MwcgiRun& run);
