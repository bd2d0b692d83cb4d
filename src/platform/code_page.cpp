// The host's 8-bit code page: windows-1252 from a built-in table, every other page through
// glibc iconv.
#include "platform/code_page.h"
#include "platform/unicode_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace agn {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// windows-1252 bytes 0x80..0x9F. The five bytes the page leaves undefined read as the C1
// control of the same number, as the Windows conversion does, so they survive a round trip.
constexpr std::array<char16_t, 32> cp1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

class windows_1252 final : public code_page {
 public:
  windows_1252() {
    for (int byte = 0; byte < 256; ++byte) {
      const char32_t c = byte >= 0x80 && byte < 0xA0 ? cp1252_high[byte - 0x80] : char32_t(byte);
      std::string s;
      append_utf8(s, c);
      widened_[byte].length = static_cast<std::uint8_t>(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) widened_[byte].bytes[i] = s[i];
    }
  }

  const std::string& name() const override { return name_; }

  std::string widen(std::string_view bytes) const override {
    // Sized for the worst case (three UTF-8 bytes per byte), then cut to what was written.
    std::string out(bytes.size() * 3, '\0');
    char* p = out.data();
    for (const char ch : bytes) {
      const entry& e = widened_[static_cast<unsigned char>(ch)];
      p[0] = e.bytes[0];
      p[1] = e.bytes[1];
      p[2] = e.bytes[2];
      p += e.length;
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
  }

  std::string narrow(std::string_view text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      // Pages are mostly ASCII: copy each run of it at once.
      std::size_t run = i;
      while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
      if (run > i) {
        out.append(text.data() + i, run - i);
        i = run;
        continue;
      }
      char32_t c = 0;
      const std::size_t n = decode_utf8(text.substr(i), c);
      if (n == 0) {
        out += '?';  // each byte of an ill-formed sequence on its own
        ++i;
        continue;
      }
      out += narrow_char(c);
      i += n;
    }
    return out;
  }

 private:
  struct entry {
    char bytes[3] = {};
    std::uint8_t length = 0;
  };

  static char narrow_char(char32_t c) {
    if (c >= 0xA0 && c <= 0xFF) return static_cast<char>(c);
    for (std::size_t k = 0; k < cp1252_high.size(); ++k) {
      if (cp1252_high[k] == c) return static_cast<char>(0x80 + k);
    }
    return '?';
  }

  const std::string name_ = "windows-1252";
  std::array<entry, 256> widened_;
};

// Converters of one direction, shared by all threads: an iconv_t carries conversion state,
// so each call takes one of its own from the pool (or opens one) and puts it back reset.
class iconv_pool {
 public:
  iconv_pool(std::string to, std::string from) : to_(std::move(to)), from_(std::move(from)) {}
  ~iconv_pool() {
    for (iconv_t cd : idle_) iconv_close(cd);
  }
  iconv_pool(const iconv_pool&) = delete;
  iconv_pool& operator=(const iconv_pool&) = delete;

  class handle {
   public:
    handle(iconv_pool& pool, iconv_t cd) : pool_(pool), cd_(cd) {}
    ~handle() { pool_.give_back(cd_); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    iconv_t get() const { return cd_; }

   private:
    iconv_pool& pool_;
    iconv_t cd_;
  };

  // Nothing when iconv knows no such conversion.
  bool usable() {
    iconv_t cd = open();
    if (cd == iconv_t(-1)) return false;
    give_back(cd);
    return true;
  }

  handle take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        iconv_t cd = idle_.back();
        idle_.pop_back();
        return handle(*this, cd);
      }
    }
    iconv_t cd = open();
    if (cd == iconv_t(-1))
      throw std::runtime_error("iconv_open failed for " + from_ + " to " + to_);
    return handle(*this, cd);
  }

 private:
  iconv_t open() const { return iconv_open(to_.c_str(), from_.c_str()); }

  void give_back(iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    std::lock_guard lock(mutex_);
    idle_.push_back(cd);
  }

  const std::string to_;
  const std::string from_;
  std::mutex mutex_;
  std::vector<iconv_t> idle_;
};

// Runs one conversion to its end. On a byte sequence that iconv rejects, on_bad is told the
// remaining input and returns how many bytes to skip after appending its stand-in to out.
template <class OnBad>
std::string run_iconv(iconv_t cd, std::string_view input, OnBad on_bad) {
  std::string out;
  std::vector<char> buffer(input.size() * 4 + 16);
  char* in = const_cast<char*>(input.data());  // iconv's signature; the input is not written
  std::size_t in_left = input.size();
  bool flushing = false;
  for (;;) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                   : iconv(cd, &in, &in_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    if (r != std::size_t(-1)) {
      if (flushing) return out;
      flushing = true;  // a stateful page may still owe its closing shift sequence
      continue;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      const std::size_t skip = on_bad(std::string_view(in, in_left), out);
      in += skip;
      in_left -= skip;
      continue;
    }
    throw std::runtime_error("iconv failed");
  }
}

class iconv_page final : public code_page {
 public:
  explicit iconv_page(std::string name)
      : name_(std::move(name)), to_utf8_("UTF-8", name_), from_utf8_(name_, "UTF-8") {}

  bool usable() {
    if (!to_utf8_.usable() || !from_utf8_.usable()) return false;
    // The page's own spelling of "?", for pages that do not share ASCII's.
    auto h = from_utf8_.take();
    question_ = run_iconv(h.get(), "?", [](std::string_view, std::string&) { return 1; });
    if (question_.empty()) question_ = "?";
    return true;
  }

  const std::string& name() const override { return name_; }

  // A byte sequence the page does not define reads as U+FFFD, one per byte, so the result
  // is always valid UTF-8.
  std::string widen(std::string_view bytes) const override {
    auto h = to_utf8_.take();
    return run_iconv(h.get(), bytes, [](std::string_view, std::string& out) {
      out += "\xEF\xBF\xBD";
      return std::size_t{1};
    });
  }

  std::string narrow(std::string_view text) const override {
    // Ill-formed UTF-8 is made "?" first, so that whatever iconv then rejects is a whole
    // character the page lacks.
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = 0;
      const std::size_t n = decode_utf8(text.substr(i), c);
      if (n == 0) {
        clean += '?';
        ++i;
      } else {
        clean.append(text.substr(i, n));
        i += n;
      }
    }
    auto h = from_utf8_.take();
    return run_iconv(h.get(), clean, [this](std::string_view rest, std::string& out) {
      char32_t c = 0;
      const std::size_t n = decode_utf8(rest, c);
      out += question_;
      return n == 0 ? std::size_t{1} : n;
    });
  }

 private:
  const std::string name_;
  mutable iconv_pool to_utf8_;
  mutable iconv_pool from_utf8_;
  std::string question_ = "?";
};

}  // namespace

std::shared_ptr<const code_page> code_page::open(std::string_view name) {
  if (equals_ignoring_ascii_case(name, "windows-1252") ||
      equals_ignoring_ascii_case(name, "cp1252")) {
    static const auto shared = std::make_shared<const windows_1252>();
    return shared;
  }
  // iconv reads an empty name as the locale's own page, which is not a choice made here.
  if (name.empty()) throw std::invalid_argument("code page: no name given");
  auto page = std::make_shared<iconv_page>(std::string(name));
  if (!page->usable()) {
    throw std::invalid_argument("code page: no converter knows \"" + std::string(name) + "\"");
  }
  return page;
}

}  // namespace agn
