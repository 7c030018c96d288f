#include "tavra/css/csstokens.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAVRA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TAVRA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TAVRA_POISON(p, n) ((void)(p), (void)(n))
#define TAVRA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "tavra/base/strutils.h"
#include "tavra/base/unicode.h"

namespace tavra {

namespace {

constexpr bool IsLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }
bool IsHex(uint32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsNameStart(uint32_t c) { return IsLetter(c) || c == '_' || c >= 0x80; }
bool IsNameChar(uint32_t c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }
// A name character below 0x80: a letter, a digit, "_" or "-".
constexpr bool IsAsciiNameByte(uint32_t b) { return IsLetter(b) || IsDigit(b) || b == '_' || b == '-'; }

// The same as a table, for the loops that run over every byte of a name.
constexpr auto kAsciiNameBytes = [] {
  std::array<bool, 256> table{};
  for (uint32_t b = 0; b < 0x80; ++b) table[b] = IsAsciiNameByte(b);
  return table;
}();

// ASCII bytes that are a delimiter token on their own whatever follows: not whitespace, a
// quote, a name or number character, "#", "+", ".", "-", "<", "@", "\\" or "/" (a comment).
constexpr auto kPlainDelimiters = [] {
  std::array<bool, 256> table{};
  for (uint32_t b = 1; b < 0x80; ++b)
    table[b] = !IsAsciiNameByte(b) && b != '\n' && b != '\t' && b != ' ' && b != '"' && b != '\'' && b != '#' &&
               b != '+' && b != '.' && b != '<' && b != '@' && b != '\\' && b != '/';
  return table;
}();
bool IsWs(uint32_t c) { return c == '\n' || c == '\t' || c == ' '; }
bool IsNonPrintable(uint32_t c) { return c <= 8 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }
uint32_t HexValue(uint32_t c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void* TakeTokenSlot();

// A token of the tokenizer takes its slot straight from the pool, not through a call to
// operator new; it goes back through operator delete as every token does.
TTavraCssTokenPtr NewToken(int32_t kind) { return TTavraCssTokenPtr(::new (TakeTokenSlot()) TTavraCssToken(kind)); }

inline TTavraCssTokenPtr TextToken(int32_t kind, std::string_view value) {
  auto token = NewToken(kind);
  token->Value = value;
  return token;
}

TTavraCssTokenPtr Finish(TTavraCssTokenPtr token, const std::string& value) {
  token->Value = value;
  return token;
}

// Whether preprocessing changes text (it has NUL, FF or CR bytes). Most sheets have none of
// them: memchr finds that far faster than a byte loop.
bool NeedsPreprocessing(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) || std::memchr(text.data(), '\f', text.size()) ||
         std::memchr(text.data(), '\r', text.size());
}

// The tokenizer's text, with room for the 3 NUL bytes it appends: a sheet's text is then
// copied once, not grown to twice its size by that append.
std::string Preprocess(std::string_view text) {
  std::string out;
  if (!NeedsPreprocessing(text)) {
    out.reserve(text.size() + 3);
    out.assign(text);
    return out;
  }
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') out += "\xEF\xBF\xBD";
    else if (c == '\f') out += '\n';
    else if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else out += c;
  }
  return out;
}

class TTokenizer {
 public:
  // Reads a preprocessed copy of text.
  explicit TTokenizer(std::string_view text) { Copy(text); }
  // Reads *text where it lies when preprocessing would leave it as it is, as it does nearly
  // every sheet: a std::string ends in the NUL byte that the scans stop at, and no read goes
  // past it (pos_ never passes length_ + 1). *text must outlive the tokenizer.
  explicit TTokenizer(const std::string* text) {
    if (NeedsPreprocessing(*text)) {
      Copy(*text);
    } else {
      length_ = static_cast<int64_t>(text->size());
      text_ = std::string_view(text->data(), text->size() + 1);
    }
  }
  // text_ may lie in the tokenizer itself.
  TTokenizer(const TTokenizer&) = delete;
  TTokenizer& operator=(const TTokenizer&) = delete;

  // The next token; null at the end of the input, and at every call after it.
  TTavraCssTokenPtr Next();

 private:
  // Byte at 1-based position p; 0 at or past the end.
  uint32_t ByteAt(int64_t p) const { return p >= 1 && p <= length_ ? static_cast<unsigned char>(text_[static_cast<size_t>(p - 1)]) : 0; }
  uint32_t Read() {
    lastPos_ = pos_;
    if (pos_ > length_) {
      current_ = 0;
      return 0;
    }
    // ASCII, nearly every byte of a sheet, needs no decoder call.
    if (pos_ >= 1) {
      const auto b = static_cast<unsigned char>(text_[static_cast<size_t>(pos_ - 1)]);
      if (b < 0x80) {
        ++pos_;
        current_ = b;
        return current_;
      }
    }
    const std::string_view view(text_.data(), static_cast<size_t>(length_));
    current_ = static_cast<uint32_t>(Utf8Decode(view, pos_));
    return current_;
  }
  // Back to the position before the last read: never past a token's start.
  void Reconsume() {
    if (current_ == 0) return;
    pos_ = lastPos_;
  }
  // The code point k places ahead of pos_ (0-based), without moving.
  uint32_t Peek(int k = 0) const {
    int64_t p = pos_;
    const std::string_view view(text_.data(), static_cast<size_t>(length_));
    uint32_t c = 0;
    for (int i = 0; i <= k; ++i) {
      if (p > length_) return 0;
      const auto b = p >= 1 ? static_cast<unsigned char>(text_[static_cast<size_t>(p - 1)]) : 0x80u;
      if (b < 0x80) {
        c = b;
        ++p;
      } else {
        c = static_cast<uint32_t>(Utf8Decode(view, p));
      }
    }
    return c;
  }
  static bool ValidEscape(uint32_t a, uint32_t b) { return a == '\\' && b != '\n'; }
  // Whether the code points from pos_ start an identifier, looking only as far ahead as
  // the answer needs: most answers are known from the next code point.
  bool IdentAhead() const {
    const uint32_t a = Peek(0);
    if (a == '-') {
      const uint32_t b = Peek(1);
      return IsNameStart(b) || b == '-' || ValidEscape(b, Peek(2));
    }
    return IsNameStart(a) || ValidEscape(a, Peek(1));
  }
  // The same for c, the code point just read, and those after it.
  bool IdentAheadAfter(uint32_t c) const {
    if (c == '-') {
      const uint32_t b = Peek(0);
      return IsNameStart(b) || b == '-' || ValidEscape(b, Peek(1));
    }
    return IsNameStart(c) || ValidEscape(c, Peek(0));
  }
  // Whether c, just read, and what follows start a number. Digits and "." are ASCII, so
  // the bytes tell without decoding.
  bool NumberAheadAfter(uint32_t c) const {
    const uint32_t b = ByteAt(pos_);
    if (c == '+' || c == '-') return IsDigit(b) || (b == '.' && IsDigit(ByteAt(pos_ + 1)));
    if (c == '.') return IsDigit(b);
    return IsDigit(c);
  }
  void SkipComments();
  uint32_t ConsumeEscape();
  // A name as a view of the text, or of built when escapes or non-ASCII made it differ;
  // valid until the next call with built.
  std::string_view ConsumeName(std::string& built);
  std::string_view ConsumeNameSlowly(std::string& built, int64_t start);
  void ConsumeNameRest(std::string& out);
  TTavraCssTokenPtr ConsumeString(uint32_t quote);
  TTavraCssTokenPtr ConsumeNumeric();
  TTavraCssTokenPtr ConsumeIdentLike();
  TTavraCssTokenPtr ConsumeUrl();
  void ConsumeBadUrlRemnants();

  void Copy(std::string_view text) {
    owned_ = Preprocess(text);
    length_ = static_cast<int64_t>(owned_.size());
    owned_.append(3, '\0');  // look-ahead past the end reads NUL
    text_ = owned_;
  }

  std::string owned_;
  std::string_view text_;  // owned_, or a caller's string with its NUL byte
  std::string name_;  // a name that escapes or non-ASCII bytes made differ from its text
  int64_t length_ = 0;
  int64_t pos_ = 1;
  int64_t lastPos_ = 1;
  uint32_t current_ = 0;
};

void TTokenizer::SkipComments() {
  while (ByteAt(pos_) == '/' && ByteAt(pos_ + 1) == '*') {
    const size_t end = text_.find("*/", static_cast<size_t>(pos_ + 1));
    if (end == std::string::npos || static_cast<int64_t>(end) >= length_) {
      pos_ = length_ + 1;
      return;
    }
    pos_ = static_cast<int64_t>(end) + 3;
  }
}

uint32_t TTokenizer::ConsumeEscape() {
  // The backslash has been taken.
  uint32_t c = Read();
  if (c == 0 && pos_ > length_) return 0xFFFD;
  if (IsHex(c)) {
    uint32_t value = HexValue(c);
    for (int i = 1; i < 6 && IsHex(Peek()); ++i) value = value * 16 + HexValue(Read());
    if (IsWs(Peek())) Read();
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0xFFFD;
    return value;
  }
  return c;
}

inline std::string_view TTokenizer::ConsumeName(std::string& built) {
  // Nearly every name is plain ASCII: it is then a view of the text, with nothing copied.
  // The text ends in NUL bytes, which stop the run without a bound check (pos_ never passes
  // the first of them).
  const int64_t start = pos_;
  const char* bytes = text_.data();
  while (kAsciiNameBytes[static_cast<unsigned char>(bytes[pos_ - 1])]) ++pos_;
  const auto next = static_cast<unsigned char>(bytes[pos_ - 1]);
  if (next < 0x80 && next != '\\') return std::string_view(bytes + (start - 1), static_cast<size_t>(pos_ - start));
  return ConsumeNameSlowly(built, start);
}

std::string_view TTokenizer::ConsumeNameSlowly(std::string& built, int64_t start) {
  built.assign(text_, static_cast<size_t>(start - 1), static_cast<size_t>(pos_ - start));
  ConsumeNameRest(built);
  return built;
}

void TTokenizer::ConsumeNameRest(std::string& out) {
  for (;;) {
    // ASCII name characters in one piece.
    const int64_t start = pos_;
    while (pos_ <= length_) {
      const uint32_t b = ByteAt(pos_);
      if (IsAsciiNameByte(b)) ++pos_;
      else break;
    }
    out.append(text_, static_cast<size_t>(start - 1), static_cast<size_t>(pos_ - start));
    const uint32_t c = Peek();
    if (c >= 0x80 && pos_ <= length_) {
      AppendUtf8(out, static_cast<int32_t>(Read()));
    } else if (ValidEscape(c, Peek(1)) && pos_ <= length_) {
      Read();
      AppendUtf8(out, static_cast<int32_t>(ConsumeEscape()));
    } else {
      return;
    }
  }
}

TTavraCssTokenPtr TTokenizer::ConsumeString(uint32_t quote) {
  auto token = NewToken(kCssString);
  std::string value;  // built here, stored once
  for (;;) {
    if (pos_ > length_) return Finish(std::move(token), value);
    const uint32_t c = Read();
    if (c == quote) return Finish(std::move(token), value);
    if (c == '\n') {
      Reconsume();
      token->Kind = kCssBadString;
      value.clear();
      return Finish(std::move(token), value);
    }
    if (c == '\\') {
      if (pos_ > length_) continue;
      if (Peek() == '\n') {
        Read();
        continue;
      }
      AppendUtf8(value, static_cast<int32_t>(ConsumeEscape()));
      continue;
    }
    AppendUtf8(value, static_cast<int32_t>(c));
  }
}

TTavraCssTokenPtr TTokenizer::ConsumeNumeric() {
  const int64_t start = pos_;
  uint8_t type = 0;
  if (ByteAt(pos_) == '+' || ByteAt(pos_) == '-') ++pos_;
  while (IsDigit(ByteAt(pos_))) ++pos_;
  if (ByteAt(pos_) == '.' && IsDigit(ByteAt(pos_ + 1))) {
    pos_ += 2;
    type = 1;
    while (IsDigit(ByteAt(pos_))) ++pos_;
  }
  const uint32_t e = ByteAt(pos_);
  if (e == 'e' || e == 'E') {
    const uint32_t s = ByteAt(pos_ + 1);
    if (IsDigit(s)) {
      pos_ += 2;
      type = 1;
      while (IsDigit(ByteAt(pos_))) ++pos_;
    } else if ((s == '+' || s == '-') && IsDigit(ByteAt(pos_ + 2))) {
      pos_ += 3;
      type = 1;
      while (IsDigit(ByteAt(pos_))) ++pos_;
    }
  }
  const float number = static_cast<float>(
      CssNumberValue(std::string_view(text_).substr(static_cast<size_t>(start - 1), static_cast<size_t>(pos_ - start))));
  if (IdentAhead()) {
    auto token = NewToken(kCssDimension);
    token->NumberType = type;
    token->Value = ConsumeName(name_);
    token->Number = number;
    return token;
  }
  if (ByteAt(pos_) == '%') {
    ++pos_;
    return TTavraCssToken::CreateNumeric(kCssPercentage, 0, "", number);
  }
  return TTavraCssToken::CreateNumeric(kCssNumber, type, "", number);
}

void TTokenizer::ConsumeBadUrlRemnants() {
  for (;;) {
    if (pos_ > length_) return;
    const uint32_t c = Read();
    if (c == ')') return;
    if (ValidEscape(c, Peek())) ConsumeEscape();
  }
}

TTavraCssTokenPtr TTokenizer::ConsumeUrl() {
  auto token = NewToken(kCssUrl);
  std::string value;  // built here, stored once
  while (IsWs(ByteAt(pos_))) ++pos_;
  for (;;) {
    if (pos_ > length_) return Finish(std::move(token), value);
    const uint32_t c = Read();
    if (c == ')') return Finish(std::move(token), value);
    if (IsWs(c)) {
      while (IsWs(ByteAt(pos_))) ++pos_;
      if (ByteAt(pos_) == ')') {
        ++pos_;
        return Finish(std::move(token), value);
      }
      if (pos_ > length_) return Finish(std::move(token), value);
      ConsumeBadUrlRemnants();
      return NewToken(kCssBadUrl);
    }
    if (c == '"' || c == '\'' || c == '(' || IsNonPrintable(c)) {
      ConsumeBadUrlRemnants();
      return NewToken(kCssBadUrl);
    }
    if (c == '\\') {
      if (ValidEscape(c, Peek())) {
        AppendUtf8(value, static_cast<int32_t>(ConsumeEscape()));
        continue;
      }
      ConsumeBadUrlRemnants();
      return NewToken(kCssBadUrl);
    }
    AppendUtf8(value, static_cast<int32_t>(c));
  }
}

TTavraCssTokenPtr TTokenizer::ConsumeIdentLike() {
  const std::string_view name = ConsumeName(name_);
  if (name.size() == 3 && ByteAt(pos_) == '(' && SameTextAscii(name, "url")) {
    ++pos_;
    while (IsWs(ByteAt(pos_))) ++pos_;
    const uint32_t next = ByteAt(pos_);
    if (next == '"' || next == '\'') {
      if (IsWs(ByteAt(pos_ - 1))) --pos_;
      return TextToken(kCssFunction, name);
    }
    return ConsumeUrl();
  }
  if (ByteAt(pos_) == '(') {
    ++pos_;
    return TextToken(kCssFunction, name);
  }
  return TextToken(kCssIdent, name);
}

TTavraCssTokenPtr TTokenizer::Next() {
  // A delimiter that can start nothing longer, the commonest token after whitespace, is
  // made at once (pos_ is at most the first of the NUL bytes ending the text).
  const auto first = static_cast<unsigned char>(text_[static_cast<size_t>(pos_ - 1)]);
  if (kPlainDelimiters[first]) {
    auto token = NewToken(first);
    token->Source = std::string_view(text_.data() + (pos_ - 1), 1);
    lastPos_ = pos_++;
    current_ = first;
    return token;
  }
  if (IsWs(first)) {  // a run of whitespace likewise, up to the NUL bytes at the latest
    const int64_t start = pos_;
    lastPos_ = pos_++;
    current_ = first;
    while (IsWs(static_cast<unsigned char>(text_[static_cast<size_t>(pos_ - 1)]))) ++pos_;
    auto token = NewToken(kCssWhitespace);
    token->Source = std::string_view(text_.data() + (start - 1), static_cast<size_t>(pos_ - start));
    return token;
  }
  if (IsLetter(first) || first == '_') {  // and an identifier, function or url
    const int64_t start = pos_;
    lastPos_ = pos_;
    current_ = first;
    auto token = ConsumeIdentLike();
    token->Source = std::string_view(text_.data() + (start - 1), static_cast<size_t>(std::min(pos_, length_ + 1) - start));
    return token;
  }
  SkipComments();
  const int64_t start = pos_;
  TTavraCssTokenPtr token;
  const uint32_t c = Read();
  if (c == 0 && pos_ > length_ && lastPos_ > length_) return nullptr;
  switch (c) {
    case '\n':
    case '\t':
    case ' ':
      while (IsWs(static_cast<unsigned char>(text_[static_cast<size_t>(pos_ - 1)]))) ++pos_;  // NUL-ended
      token = NewToken(kCssWhitespace);
      break;
    case '"':
    case '\'':
      token = ConsumeString(c);
      break;
    case '#': {
      const uint32_t n = Peek();
      if (IsNameChar(n) || ValidEscape(n, Peek(1))) {
        const bool id = IdentAhead();
        token = TextToken(kCssHash, ConsumeName(name_));
        token->HashIsId = id;
      } else {
        token = NewToken('#');
      }
      break;
    }
    case '+':
    case '.':
      if (NumberAheadAfter(c)) {
        Reconsume();
        token = ConsumeNumeric();
      } else {
        token = NewToken(static_cast<int32_t>(c));
      }
      break;
    case '-':
      if (NumberAheadAfter(c)) {
        Reconsume();
        token = ConsumeNumeric();
      } else if (ByteAt(pos_) == '-' && ByteAt(pos_ + 1) == '>') {
        pos_ += 2;
        token = NewToken(kCssCdc);
      } else if (IdentAheadAfter(c)) {
        Reconsume();
        token = ConsumeIdentLike();
      } else {
        token = NewToken('-');
      }
      break;
    case '<':
      if (ByteAt(pos_) == '!' && ByteAt(pos_ + 1) == '-' && ByteAt(pos_ + 2) == '-') {
        pos_ += 3;
        token = NewToken(kCssCdo);
      } else {
        token = NewToken('<');
      }
      break;
    case '@':
      if (IdentAhead()) token = TextToken(kCssAtKeyword, ConsumeName(name_));
      else token = NewToken('@');
      break;
    case '\\':
      if (ByteAt(pos_) == '\n') {
        token = NewToken('\\');
      } else {
        Reconsume();
        token = ConsumeIdentLike();
      }
      break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      Reconsume();
      token = ConsumeNumeric();
      break;
    default:
      if (IsNameStart(c)) {
        Reconsume();
        token = ConsumeIdentLike();
      } else {
        token = NewToken(static_cast<int32_t>(c));
      }
  }
  // Every token takes at least one byte, so the run always ends.
  if (pos_ <= start) pos_ = start + 1;
  token->Source = std::string_view(text_.data() + (start - 1), static_cast<size_t>(std::min(pos_, length_ + 1) - start));
  return token;
}

}  // namespace

// --- the token slabs ----------------------------------------------------------------------
// A style sheet holds millions of tokens of one size: they come from 64 KiB slabs aligned to
// their size (a token finds its slab by masking its address), so a token costs its 48 bytes
// and no allocator header. A slab whose tokens are all gone is given back at once; free
// slots are poisoned for the address checker.

namespace {

constexpr size_t kSlabBytes = 65536;
constexpr size_t kSlotBytes = sizeof(TTavraCssToken);

struct TSlab {
  TSlab* prev = nullptr;  // the slabs with a free slot
  TSlab* next = nullptr;
  bool listed = false;
  void* free = nullptr;   // freed slots, linked through their first bytes
  uint32_t live = 0;
  uint32_t fresh = 0;     // slots never handed out begin here
};

constexpr size_t kFirstSlot = (sizeof(TSlab) + alignof(TTavraCssToken) - 1) / alignof(TTavraCssToken) * alignof(TTavraCssToken);
constexpr uint32_t kSlotsPerSlab = static_cast<uint32_t>((kSlabBytes - kFirstSlot) / kSlotBytes);

// A lock held for a few instructions, never across a call that could block: a spin is
// cheaper than a mutex here, as every token made or dropped passes through it.
class TSpinLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct TPool {
  TSpinLock lock;
  TSlab* room = nullptr;  // slabs with a free slot
  TSlab* spare = nullptr;  // one emptied slab kept, so that a token made and dropped in a
                           // loop does not take and give back a slab each time
  int64_t tokens = 0;
  int64_t slabs = 0;

  void List(TSlab* slab) {
    slab->prev = nullptr;
    slab->next = room;
    if (room) room->prev = slab;
    room = slab;
    slab->listed = true;
  }
  void Unlist(TSlab* slab) {
    if (slab->prev) slab->prev->next = slab->next;
    else room = slab->next;
    if (slab->next) slab->next->prev = slab->prev;
    slab->prev = slab->next = nullptr;
    slab->listed = false;
  }
};

// Constant-initialized and never destroyed: it is there before and after every static
// holding tokens, and reaching it costs no guard check.
constinit TPool pool;
static_assert(std::is_trivially_destructible_v<TPool>);

TPool& Pool() { return pool; }

void* TakeTokenSlot() {
  TPool& pool = Pool();
  std::lock_guard<TSpinLock> guard(pool.lock);
  TSlab* slab = pool.room;
  if (!slab) {
    void* memory = ::operator new(kSlabBytes, std::align_val_t{kSlabBytes});
    slab = new (memory) TSlab;
    TAVRA_POISON(static_cast<char*>(memory) + kFirstSlot, kSlabBytes - kFirstSlot);
    pool.List(slab);
    ++pool.slabs;
  }
  if (slab == pool.spare) pool.spare = nullptr;
  char* slot;
  if (slab->free) {
    slot = static_cast<char*>(slab->free);
    TAVRA_UNPOISON(slot, kSlotBytes);
    std::memcpy(&slab->free, slot, sizeof(void*));
  } else {
    slot = reinterpret_cast<char*>(slab) + kFirstSlot + size_t{slab->fresh++} * kSlotBytes;
    TAVRA_UNPOISON(slot, kSlotBytes);
  }
  ++slab->live;
  ++pool.tokens;
  if (!slab->free && slab->fresh == kSlotsPerSlab) pool.Unlist(slab);
  return slot;
}

}  // namespace

void* TTavraCssToken::operator new(size_t size) {
  if (size != kSlotBytes) return ::operator new(size);
  return TakeTokenSlot();
}

void TTavraCssToken::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
  if (size != kSlotBytes) {
    ::operator delete(p);
    return;
  }
  TPool& pool = Pool();
  std::lock_guard<TSpinLock> guard(pool.lock);
  auto* slab = reinterpret_cast<TSlab*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kSlabBytes - 1});
  --pool.tokens;
  if (--slab->live == 0 && !pool.spare) {
    slab->free = nullptr;
    slab->fresh = 0;
    TAVRA_POISON(reinterpret_cast<char*>(slab) + kFirstSlot, kSlabBytes - kFirstSlot);
    if (!slab->listed) pool.List(slab);
    pool.spare = slab;
    return;
  }
  if (slab->live == 0) {
    if (slab->listed) pool.Unlist(slab);
    --pool.slabs;
    TAVRA_UNPOISON(slab, kSlabBytes);
    slab->~TSlab();
    ::operator delete(slab, std::align_val_t{kSlabBytes});
    return;
  }
  std::memcpy(p, &slab->free, sizeof(void*));
  slab->free = p;
  TAVRA_POISON(p, kSlotBytes);
  if (!slab->listed) pool.List(slab);
}

TTavraCssTokenPoolUse CssTokenPoolUse() {
  TPool& pool = Pool();
  std::lock_guard<TSpinLock> guard(pool.lock);
  return {pool.tokens, pool.slabs * static_cast<int64_t>(kSlabBytes)};
}

TTavraCssTokenChildren& TTavraCssTokenChildren::operator=(TTavraCssTokenList list) {
  if (list.empty()) list_.reset();
  else list_ = std::make_unique<TTavraCssTokenList>(std::move(list));
  return *this;
}

const TTavraCssTokenList& TTavraCssTokenChildren::List() const {
  static const TTavraCssTokenList empty;
  return list_ ? *list_ : empty;
}

TTavraCssTokenList& TTavraCssTokenChildren::List() {
  if (!list_) list_ = std::make_unique<TTavraCssTokenList>();
  return *list_;
}

TTavraCssTokenPtr TTavraCssToken::CreateText(int32_t kind, std::string value) {
  auto t = Create(kind);
  t->Value = std::move(value);
  return t;
}

TTavraCssTokenPtr TTavraCssToken::CreateNumeric(int32_t kind, uint8_t numberType, std::string value, float number) {
  auto t = Create(kind);
  t->NumberType = numberType;
  t->Value = std::move(value);
  t->Number = number;
  return t;
}

std::string LowerIdent(const TTavraCssToken& t) {
  if (t.Kind != kCssIdent) return "";
  if (t.Value.size() >= 2 && t.Value[0] == '-' && t.Value[1] == '-') return t.Value;
  return LowerCaseAscii(t.Value);
}

int32_t MatchingCloser(int32_t c) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    default: return c;
  }
}

std::string CssTokenToText(const TTavraCssToken& t, bool spaced) {
  if (!IsBlock(t)) return t.Source;
  std::string out;
  std::string inner;
  for (size_t i = 0; i < t.Children.size(); ++i) {
    inner += CssTokenToText(*t.Children[i], spaced);
    if (spaced) inner += ' ';
  }
  if (spaced && !inner.empty()) inner.pop_back();
  if (t.Kind == kCssFunctionBlock) {
    out = t.Value + "(" + inner + ")";
  } else {
    const int32_t opener = -100 - t.Kind;
    std::string open, close;
    AppendUtf8(open, opener);
    AppendUtf8(close, MatchingCloser(opener));
    out = open + inner + close;
  }
  return out;
}

std::string CssTokensToText(const TTavraCssTokenRefs& list, int64_t start, int64_t count, bool spaced) {
  std::string out;
  const auto size = static_cast<int64_t>(list.size());
  const int64_t end = count < 0 ? size : std::min(size, start + count);
  for (int64_t i = std::max<int64_t>(start, 0); i < end; ++i) {
    out += CssTokenToText(*list[static_cast<size_t>(i)], spaced);
    if (spaced) out += ' ';
  }
  if (spaced && !out.empty()) out.pop_back();
  return out;
}

std::string CssTokensToText(const TTavraCssTokenList& list, int64_t start, int64_t count, bool spaced) {
  return CssTokensToText(RefsOf(list), start, count, spaced);
}

TTavraCssTokenRefs RefsOf(const TTavraCssTokenList& list) {
  TTavraCssTokenRefs refs;
  refs.reserve(list.size());
  for (const auto& t : list) refs.push_back(t.get());
  return refs;
}

TTavraCssTokenList TokenizeCss(std::string_view text) {
  TTokenizer tokenizer(text);
  TTavraCssTokenList list;
  for (;;) {
    auto token = tokenizer.Next();
    if (!token) break;
    list.push_back(std::move(token));
  }
  return list;
}

struct TTavraCssTokenStream::TState {
  explicit TState(std::string_view text) : Tokenizer(text) {}
  explicit TState(const std::string* text) : Tokenizer(text) {}
  TTokenizer Tokenizer;
};

TTavraCssTokenStream::TTavraCssTokenStream(std::string_view text) : state_(std::make_unique<TState>(text)) {}
TTavraCssTokenStream::TTavraCssTokenStream(const std::string* text) : state_(std::make_unique<TState>(text)) {}
TTavraCssTokenStream::~TTavraCssTokenStream() = default;

// Past the end the tokenizer keeps answering null.
TTavraCssTokenPtr TTavraCssTokenStream::Next() { return state_->Tokenizer.Next(); }

double CssNumberValue(std::string_view s) {
  size_t i = 0;
  double sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') sign = -1;
    ++i;
  }
  uint64_t mantissa = 0;
  int significant = 0;
  int64_t exponent = 0;
  while (i < s.size() && IsDigit(static_cast<unsigned char>(s[i]))) {
    const int d = s[i] - '0';
    if (significant < 18) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(d);
      if (mantissa > 0) ++significant;
    } else if (exponent < 1000) {
      ++exponent;
    }
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(static_cast<unsigned char>(s[i]))) {
      if (significant < 18 && exponent > -1000) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(s[i] - '0');
        if (mantissa > 0) ++significant;
        --exponent;
      }
      ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int64_t expSign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') expSign = -1;
      ++i;
    }
    int64_t e = 0;
    while (i < s.size() && IsDigit(static_cast<unsigned char>(s[i]))) {
      if (e < 1000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    exponent += expSign * e;
  }
  if (mantissa == 0) return 0.0;
  if (exponent > 30) return sign * 1e30;
  if (exponent < -60) return 0.0;
  // A whole number, the common case, needs no power of ten (pow(10, 0) is exactly 1).
  double value = exponent == 0 ? static_cast<double>(mantissa)
                               : static_cast<double>(mantissa) * std::pow(10.0, static_cast<double>(exponent));
  if (value > 1e30) value = 1e30;
  return sign * value;
}

}  // namespace tavra
