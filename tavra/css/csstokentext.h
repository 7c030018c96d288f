#pragma once
// The text of a CSS token in 16 bytes: up to 12 bytes are kept inside the record, longer
// texts in one allocation of their own size. Most token texts (names, units, delimiters)
// are short, so a token holds its texts without any allocation.
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavra {

class TTavraCssTokenText {
 public:
  TTavraCssTokenText() = default;
  TTavraCssTokenText(std::string_view text) { Set(text); }                // NOLINT: implicit on purpose
  TTavraCssTokenText(const std::string& text) { Set(text); }              // NOLINT
  TTavraCssTokenText(const char* text) { Set(std::string_view(text)); }   // NOLINT
  TTavraCssTokenText(const TTavraCssTokenText& other) { Set(other.view()); }
  TTavraCssTokenText(TTavraCssTokenText&& other) noexcept : size_(other.size_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.size_ = 0;
  }
  TTavraCssTokenText& operator=(const TTavraCssTokenText& other) {
    // Another record's text never lies in this one's bytes.
    if (this != &other) {
      Free();
      Set(other.view());
    }
    return *this;
  }
  TTavraCssTokenText& operator=(TTavraCssTokenText&& other) noexcept {
    if (this != &other) {
      Free();
      size_ = other.size_;
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.size_ = 0;
    }
    return *this;
  }
  TTavraCssTokenText& operator=(std::string_view text) {
    // The common case, a short text into an empty record, stays small enough to inline.
    if (size_ == 0 && text.size() <= kSmall) {
      size_ = static_cast<uint32_t>(text.size());
      CopySmall(text.data(), size_);
      return *this;
    }
    return AssignOther(text);
  }
  TTavraCssTokenText& operator=(const std::string& text) { return *this = std::string_view(text); }
  TTavraCssTokenText& operator=(const char* text) { return *this = std::string_view(text); }
  ~TTavraCssTokenText() { Free(); }

  std::string_view view() const { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return str(); }        // NOLINT
  const char* data() const { return size_ <= kSmall ? bytes_ : Heap(); }
  size_t size() const { return size_; }
  size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](size_t i) const { return data()[i]; }
  char front() const { return data()[0]; }
  char back() const { return data()[size_ - 1]; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  std::string_view substr(size_t pos, size_t count = std::string_view::npos) const {
    return view().substr(pos, count);
  }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  void clear() {
    Free();
    size_ = 0;
  }

  friend bool operator==(const TTavraCssTokenText& a, const TTavraCssTokenText& b) { return a.view() == b.view(); }
  friend bool operator==(const TTavraCssTokenText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const TTavraCssTokenText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const TTavraCssTokenText& a, const char* b) { return a.view() == b; }
  friend std::string operator+(const TTavraCssTokenText& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(const TTavraCssTokenText& a, const std::string& b) { return a.str().append(b); }
  friend std::string operator+(const TTavraCssTokenText& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const TTavraCssTokenText& a, char b) { return a.str() + b; }
  friend std::string operator+(std::string a, const TTavraCssTokenText& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const TTavraCssTokenText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(char a, const TTavraCssTokenText& b) { return std::string(1, a).append(b.view()); }
  friend std::string& operator+=(std::string& a, const TTavraCssTokenText& b) { return a.append(b.view()); }
  friend std::ostream& operator<<(std::ostream& out, const TTavraCssTokenText& t) { return out << t.view(); }

 private:
  static constexpr uint32_t kSmall = 12;
  __attribute__((noinline)) TTavraCssTokenText& AssignOther(std::string_view text) {
    if (size_ > kSmall && InHeap(text.data())) {
      const std::string keep(text);  // text lies inside this one's own allocation
      Free();
      Set(keep);
    } else {
      Free();  // a short text stays in place: Set moves it within the record
      Set(text);
    }
    return *this;
  }
  // A long text's pointer sits in the first bytes, copied in and out so that the record
  // needs no 8-byte alignment.
  char* Heap() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  bool InHeap(const char* p) const {
    const char* heap = Heap();
    return !std::less<const char*>()(p, heap) && std::less<const char*>()(p, heap + size_);
  }
  void Set(std::string_view text) {
    size_ = static_cast<uint32_t>(text.size());
    if (size_ <= kSmall) {
      CopySmall(text.data(), size_);
    } else {
      char* p = new char[size_];
      std::memcpy(p, text.data(), size_);
      std::memcpy(bytes_, &p, sizeof p);
    }
  }
  // Up to 12 bytes copied with fixed-size moves instead of a call: every token stores one
  // or two short texts. All bytes are read before any is written, as text may lie in bytes_.
  void CopySmall(const char* p, uint32_t n) {
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      std::memcpy(bytes_, &head, 8);
      std::memcpy(bytes_ + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      std::memcpy(bytes_, &head, 4);
      std::memcpy(bytes_ + n - 4, &tail, 4);
    } else if (n > 0) {
      const char first = p[0], middle = p[n / 2], last = p[n - 1];
      bytes_[0] = first;
      bytes_[n / 2] = middle;
      bytes_[n - 1] = last;
    }
  }
  void Free() {
    if (size_ > kSmall) delete[] Heap();
    size_ = 0;
  }
  uint32_t size_ = 0;
  char bytes_[kSmall] = {};
};
static_assert(sizeof(TTavraCssTokenText) == 16);

}  // namespace tavra
