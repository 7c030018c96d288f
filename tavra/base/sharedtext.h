#pragma once
// An immutable text shared by every copy: copying costs a reference count, however long the
// text, and a change stores a new text. Declared values hold their texts this way, so a
// long value copied onto thousands of elements is kept once.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tavra {

class TTavraSharedText {
 public:
  TTavraSharedText() = default;
  TTavraSharedText(std::string text) { Assign(std::move(text)); }  // NOLINT: implicit on purpose
  TTavraSharedText(const char* text) { Assign(std::string(text)); }  // NOLINT
  TTavraSharedText& operator=(std::string text) {
    Assign(std::move(text));
    return *this;
  }
  TTavraSharedText& operator=(const char* text) { return *this = std::string(text); }

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(const TTavraSharedText& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const TTavraSharedText& a, const char* b) { return a.str() == b; }
  friend bool operator==(const TTavraSharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const TTavraSharedText& a, const TTavraSharedText& b) { return a.str() == b.str(); }
  friend std::string operator+(const TTavraSharedText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const TTavraSharedText& b) { return a + b.str(); }
  friend std::string operator+(const TTavraSharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const TTavraSharedText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const TTavraSharedText& t) { return out << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  void Assign(std::string text) {
    if (text.empty()) text_.reset();
    else text_ = std::make_shared<const std::string>(std::move(text));
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace tavra
