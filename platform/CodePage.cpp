// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace {

// One iconv conversion, opened once per thread and reset before each use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in`; at a byte that does not convert, calls onError(out, byte) and steps over it,
  // stopping when it returns false. Returns false when stopped.
  template <class OnError>
  bool run(std::string_view in, std::string& out, OnError onError) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.assign(in.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    size_t used = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + used;
      size_t dstLeft = out.size() - used;
      size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2 + 8);
        continue;
      }
      // EILSEQ or EINVAL (a sequence cut short at the end): the byte at `src` does not convert.
      out.resize(used);
      if (!onError(out, static_cast<unsigned char>(*src))) return false;
      used = out.size();
      out.resize(used + srcLeft * 2 + 8);
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      ++src;
      --srcLeft;
    }
    out.resize(used);
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

namespace codepage {

std::string toUtf8(std::string_view cp936) {
  thread_local Converter decoder("UTF-8", "GB18030");
  std::string out;
  decoder.run(cp936, out, [](std::string& o, unsigned char byte) {
    // Code page 936 has the euro sign alone at 0x80, where GB18030 has nothing.
    o += byte == 0x80 ? "\xE2\x82\xAC" : "\xEF\xBF\xBD";
    return true;
  });
  return out;
}

std::optional<std::string> fromUtf8(std::string_view utf8) {
  thread_local Converter encoder("GB18030", "UTF-8");
  std::string out;
  if (!encoder.run(utf8, out, [](std::string&, unsigned char) { return false; }))
    return std::nullopt;
  return out;
}

}  // namespace codepage
