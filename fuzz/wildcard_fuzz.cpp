// The two wildcard matchers on hostile patterns: the input is
// "pattern NUL text"; every matcher must finish fast and stay in bounds.
#include "process/wildcard.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find('\0');
    std::string pattern = in.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    text = text.substr(0, text.find('\0'));
    (void)compare(pattern.c_str(), text.c_str(), 0);
    (void)compare(pattern.c_str(), text.c_str(), 1);
    (void)comparedir(pattern.c_str(), text.c_str(), 0);
    (void)statsection_match(pattern.c_str(), text.c_str());
    (void)match(text.c_str(), pattern.c_str());
    return 0;
}
