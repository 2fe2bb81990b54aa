#include "internal/text/partition_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kelo {

namespace {

// Next field of a line split at blanks and tabs; null when none is left.
const char *NextField(char *&cursor, size_t &length) {
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
    if (*cursor == '\0') return nullptr;
    const char *field = cursor;
    while (*cursor != '\0' && *cursor != ' ' && *cursor != '\t') ++cursor;
    length = static_cast<size_t>(cursor - field);
    return field;
}

// A whole field as a number in base; false when any of it is not a digit of base.
bool ParseField(const char *field, size_t length, int base, int64_t &value) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(field, &end, base);
    if (errno != 0 || end != field + length || v < 0 || field[0] == '-' || field[0] == '+') {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

int64_t ParsePartitionLine(char *line, int64_t *pStart, int *pId) {
    // "<device> <start> <end> <sectors> <id> <type text...>"
    char *cursor = line;
    size_t len = 0;
    const char *fields[5];
    size_t lengths[5];
    for (int i = 0; i < 5; ++i) {
        fields[i] = NextField(cursor, len);
        if (fields[i] == nullptr) return -1;
        lengths[i] = len;
    }
    // The id must be followed by the type text, not end the line.
    if (*cursor != ' ' && *cursor != '\t') return -1;
    int64_t start = 0;
    int64_t sectors = 0;
    int64_t id = 0;
    if (!ParseField(fields[1], lengths[1], 10, start) ||
        !ParseField(fields[3], lengths[3], 10, sectors) ||
        !ParseField(fields[4], lengths[4], 16, id) || id > INT_MAX) {
        return -1;
    }
    if (pStart != nullptr) *pStart = start;
    if (pId != nullptr) *pId = static_cast<int>(id);
    return sectors;
}

}  // namespace kelo
