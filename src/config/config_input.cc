#include "config/config_input.h"

#include "config/config_file.h"
#include "wire/number_text.h"

namespace {

// Stores token bytes, never past the buffer, and keeps them terminated.
class TokenBuffer {
 public:
  TokenBuffer(char* buffer, uint32_t size) : buffer(buffer), size(size) {
    buffer[0] = '\0';
  }
  void Put(int unit) {
    if (stored + 1 >= size) return;
    buffer[stored++] =
        unit == ConfigInput::kLineEnd
            ? '\n'
            : static_cast<char>(static_cast<unsigned char>(unit));
    buffer[stored] = '\0';
  }
  void Drop() {
    stored = 0;
    buffer[0] = '\0';
  }
  uint32_t Stored() const { return stored; }

 private:
  char* buffer;
  uint32_t size;
  uint32_t stored = 0;
};

// The byte that a backslash escape stands for, or -1 when the pair is not
// one of the three escapes.
int Unescaped(int unit) {
  switch (unit) {
    case 'r':
      return '\r';
    case 'n':
      return '\n';
    case '\\':
      return '\\';
    default:
      return -1;
  }
}

// After a backslash: "\r", "\n" and "\\" stand for CR, LF and one
// backslash. Before any other byte the backslash is kept; a byte that ends
// the token is given back so that it ends the token as usual, any other
// byte is kept too.
void PutEscaped(ConfigInput& in, TokenBuffer& token, bool (*endsToken)(int)) {
  int next = in.Get();
  if (Unescaped(next) != -1) {
    token.Put(Unescaped(next));
    return;
  }
  token.Put('\\');
  if (endsToken(next)) {
    in.Unget(next);
  } else {
    token.Put(next);
  }
}

bool EndsValue(int unit) {
  return unit == ConfigInput::kLineEnd || unit == ConfigInput::kEnd;
}

// Stores bytes, escapes resolved, up to the first unit for which ends is
// true, which is taken too. Once limit bytes are stored, the rest up to
// that unit is skipped.
void ReadUntil(ConfigInput& in, TokenBuffer& token, bool (*ends)(int),
               uint32_t limit) {
  for (;;) {
    int unit = in.Get();
    if (ends(unit)) return;
    if (token.Stored() >= limit) continue;
    if (unit == '\\') {
      PutEscaped(in, token, ends);
    } else {
      token.Put(unit);
    }
  }
}

bool EndsHeader(int unit) { return unit == ']' || unit == ConfigInput::kEnd; }

bool EndsAttributeName(int unit) {
  return unit == ConfigInput::kLineEnd || unit == ';' || unit == '=' ||
         unit == '[';
}

// The bytes a backslash keeps in front of it when they end a name. "[" also
// ends a name but is no end byte here: "\[" keeps both.
bool EndsEscapedAttributeName(int unit) {
  return unit == ConfigInput::kEnd || unit == ConfigInput::kLineEnd ||
         unit == ';' || unit == '=';
}

ConfigToken ReadAttributeName(ConfigInput& in, TokenBuffer& token) {
  for (;;) {
    int unit = in.Get();
    if (unit == ConfigInput::kEnd) {
      token.Drop();
      return ConfigToken::EndOfFile;
    }
    if (EndsAttributeName(unit)) {
      in.Unget(unit);
      return ConfigToken::AttributeName;
    }
    if (unit == '\\') {
      PutEscaped(in, token, EndsEscapedAttributeName);
    } else {
      token.Put(unit);
    }
  }
}

}  // namespace

int ConfigInput::Get() {
  int unit = pushed;
  if (unit != kNone) {
    pushed = kNone;
  } else {
    unit = GetFromStream();
  }
  if (unit == kLineEnd) ++lineEnds;
  return unit;
}

int ConfigInput::GetFromStream() {
  if (ended) return kEnd;
  int c = std::fgetc(stream);
  if (c == EOF || c == kEndOfFileByte) {
    ended = true;
    return kEnd;
  }
  if (c == '\n') return kLineEnd;
  if (c == '\r') {
    // One byte of look-ahead decides between a line end and a plain CR.
    int next = std::fgetc(stream);
    if (next == '\n') return kLineEnd;
    if (next != EOF) std::ungetc(next, stream);
  }
  return c;
}

void ConfigInput::Unget(int unit) {
  if (unit == kLineEnd) --lineEnds;
  pushed = unit;
}

bool ConfigInput::Failed() const { return std::ferror(stream) != 0; }

ConfigToken NextToken(ConfigInput& in, char* buffer, uint32_t bufferSize,
                      bool valueMode, uint32_t* length) {
  TokenBuffer token(buffer, bufferSize);
  ConfigToken kind;
  if (valueMode) {
    ReadUntil(in, token, EndsValue, ConfigFile::kValueStoreLimit);
    kind = ConfigToken::AttributeValue;
  } else {
    // "=" and the line end count as such only as the very first byte;
    // after blanks they end an empty attribute name.
    int unit = in.Get();
    if (unit == ConfigInput::kLineEnd) {
      kind = ConfigToken::EndOfLine;
    } else if (unit == '=') {
      kind = ConfigToken::Equals;
    } else if (unit == ConfigInput::kEnd) {
      kind = ConfigToken::EndOfFile;
    } else {
      // kLineEnd and kEnd are below every byte.
      while (unit >= 0 &&
             IsWhiteSpace(static_cast<char>(unit), WhiteSpace::kBlank)) {
        unit = in.Get();
      }
      if (unit == ';') {
        do {
          unit = in.Get();
        } while (unit != ConfigInput::kLineEnd && unit != ConfigInput::kEnd);
        kind = ConfigToken::EndOfLine;
      } else if (unit == '[') {
        // Up to "]" or the end of the file; line ends belong to the name.
        ReadUntil(in, token, EndsHeader, UINT32_MAX);
        kind = ConfigToken::Header;
      } else if (unit == ConfigInput::kEnd) {
        kind = ConfigToken::EndOfFile;
      } else {
        in.Unget(unit);
        kind = ReadAttributeName(in, token);
      }
    }
  }
  if (length != nullptr) *length = token.Stored();
  return kind;
}
