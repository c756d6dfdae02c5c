/*
 * Splits one command line into the program name and its arguments. The name is read first by
 * simpler rules, with no escapes. Each later argument is built character by character, with a flag
 * for whether a quoted stretch is open, so white space inside quotes stays in the argument. The
 * result always holds the name, which is empty for an empty line.
 */
#include "base/command_line.h"

namespace tolvane {

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = line.size();
    // The program name: up to the next quote when quoted, else up to white space; no escapes.
    {
        std::string first;
        if (i < n && line[i] == '"') {
            ++i;
            while (i < n && line[i] != '"') first += line[i++];
            if (i < n) ++i;
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t') first += line[i++];
        }
        out.push_back(first);
    }
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            // A run of backslashes counts only before a quote. Three backslashes then a quote give
            // one backslash and a literal quote. Two give one backslash, and the quote then opens
            // or closes quoting.
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') ++slashes, ++i;
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, "" gives one literal quote and quoting stays open.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace tolvane
