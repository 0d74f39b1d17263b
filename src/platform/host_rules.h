// Rules every host implementation shares: DOS wildcards over a whole name
// and the order in which a directory search hands out its names. Only the
// files of src/platform include this.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "platform/platform.h"

namespace platform::rules {

inline bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

// DOS wildcards over a whole name: '*' any run of characters, '?' any one,
// ASCII case ignored.
inline bool wildcard_match(const char* pattern, const char* name) {
    for (;; ++pattern, ++name) {
        if (*pattern == '*') {
            for (const char* rest = name;; ++rest) {
                if (wildcard_match(pattern + 1, rest)) return true;
                if (*rest == '\0') return false;
            }
        }
        if (*pattern == '\0') return *name == '\0';
        if (*name == '\0') return false;
        if (*pattern != '?' && !starts_with_nocase(std::string_view(name, 1), std::string_view(pattern, 1)))
            return false;
    }
}

// Ascending by the number a name begins with (as atoi reads it), ties by name.
inline void sort_found(std::vector<DirEntry>& found) {
    std::stable_sort(found.begin(), found.end(), [](const DirEntry& a, const DirEntry& b) {
        const std::int32_t na = read_long(a.name), nb = read_long(b.name);
        if (na != nb) return na < nb;
        return a.name < b.name;
    });
}

}  // namespace platform::rules
