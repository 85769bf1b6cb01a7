#pragma once

#include <cstdint>
#include <cstdio>

// The lexer of configuration files: NextToken reads through a ConfigInput
// and returns ConfigTokens. ConfigFile reads its files with it.

// A configuration file as the lexer sees it: bytes from a stdio stream,
// with CR LF and a lone LF read as one line end, a CR not followed by LF
// as an ordinary byte, and the byte 0x1A as the end of the file. One unit of
// push-back. The stream stays the caller's.
class ConfigInput {
 public:
  static constexpr int kEnd = -1;      // the end of the file, from then on
  static constexpr int kLineEnd = -2;  // a line end
  // The byte that ends a configuration file for the reader.
  static constexpr char kEndOfFileByte = 0x1A;

  explicit ConfigInput(FILE* stream) : stream(stream) {}

  // A byte (0 to 255), kLineEnd or kEnd.
  int Get();
  // The next Get() returns unit. REQUIRES: nothing is pushed back yet.
  void Unget(int unit);
  // Whether the stream reported a read error (rather than its end).
  bool Failed() const;
  // The 1-based line of the next unit that Get() returns.
  uint32_t Line() const { return lineEnds + 1; }

 private:
  // The next unit of the stream itself.
  int GetFromStream();

  FILE* stream;
  int pushed = kNone;
  bool ended = false;
  uint32_t lineEnds = 0;  // line ends taken by Get() and not given back

  static constexpr int kNone = -3;
};

// The token kinds of ConfigFile::NextToken.
enum class ConfigToken : int {
  EndOfFile = 1,       // also when an attribute name runs into the end
  AttributeName = 2,   // the byte that ended it is left unread
  EndOfLine = 3,       // a line end, or a comment to its line end or the end
  Header = 4,          // a stanza name; the closing "]" is consumed
  AttributeValue = 5,  // the rest of the line after "=" (value mode)
  Equals = 6,          // "=" as the first byte read
};

// Reads the next token into buffer, NUL-terminated, storing at most
// bufferSize - 1 bytes; its stored length (escapes resolved) goes to
// *length when length is given. Value mode reads the rest of a line after
// "=", storing at most ConfigFile::kValueStoreLimit bytes of it, and always
// gives AttributeValue. REQUIRES: bufferSize >= 1.
ConfigToken NextToken(ConfigInput& in, char* buffer, uint32_t bufferSize,
                      bool valueMode, uint32_t* length = nullptr);
