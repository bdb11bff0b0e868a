// Reads back the reply strings a handler sent: each reply line chosen by
// number as "<code>-N" (continuation) or "<code> N" (final). Free-text lines
// come back as they are.
#pragma once
#include <regex>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> reply_lines(const std::string &out) {
    static const std::regex numbered(R"(^(\d{3}[- ]) ?(?:string (\d+)|No such string \(number (\d+)\) found!)$)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch m;
        if (std::regex_match(line, m, numbered))
            line = m[1].str() + (m[2].matched ? m[2].str() : m[3].str());
        lines.push_back(line);
    }
    return lines;
}
