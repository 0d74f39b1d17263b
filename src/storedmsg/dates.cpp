// Dates travel as "23 Nov 91  09:15:42" or "Mon  1 Jan 86 02:34" in a
// stored message and as "11-23-91" and "09:15" in a message base header.
// Years have two digits: 00 to 79 are 2000 to 2079, 80 to 99 are 1980 to
// 1999.
#include <algorithm>
#include <cstdio>
#include <string>

#include "storedmsg/storedmsg.h"

const char* const monthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

int floor_div(int a, int b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

std::uint8_t month_number(std::string_view text) {
    for (std::uint8_t month = 1; month <= 12; ++month)
        if (text.substr(0, 3) == monthNames[month]) return month;
    std::printf("Warning: Unable to determine what month this is: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

int day_of_week(std::int16_t day, std::int16_t month, std::int16_t year) {
    // Zeller's congruence, with March as month 1 of the year.
    const int century = year >= 80 ? 19 : 20;
    int m = month - 2;
    int y = year;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    const int w = day + floor_div(26 * m - 2, 10) + y + floor_div(y, 4) + floor_div(century, 4) - 2 * century;
    return ((w % 7) + 7) % 7;
}

namespace {

// Where date_to_post finds each part of a stored date.
struct DateLayout {
    std::size_t day, month, year, time;
};
// "23 Nov 91  09:15:42"
constexpr DateLayout dayFirst{0, 3, 7, 11};
// "Sat 23 Nov 91 09:15", also with the day padded by a blank: "Mon  1 Jan 86 02:34"
constexpr DateLayout weekdayFirst{4, 7, 11, 14};

// A stored date that begins with a weekday name and a blank.
bool starts_with_weekday(std::string_view field) {
    if (field.size() < 4 || field[3] != ' ') return false;
    return std::any_of(std::begin(dayNames), std::end(dayNames),
                       [&](const char* name) { return field.substr(0, 3) == name; });
}

}  // namespace

void date_to_post(const std::array<char, 20>& dateTime, PString<8>& postDate, PString<5>& postTime) {
    const std::string_view field(dateTime.data(), dateTime.size());
    const DateLayout& at = starts_with_weekday(field) ? weekdayFirst : dayFirst;

    std::string time = std::string(field.substr(at.time, 5));
    const std::size_t zero = time.find('\0');
    if (zero != std::string::npos) time.replace(zero, std::string::npos, 5 - zero, '\0');
    postTime.length = 5;
    time.copy(postTime.chars.data(), 5);

    const std::int16_t year = read_number(field.substr(at.year));
    const std::int16_t day = read_number(field.substr(at.day));
    // The month name is the text that starts at its position, whatever
    // stands before it.
    const std::string_view monthText = field.substr(at.month, field.substr(at.month).find('\0'));
    const std::uint8_t month = month_number(monthText);
    const std::string date = two_digits(month) + "-" + two_digits(day) + "-" + two_digits(year);
    postDate.length = 8;
    date.copy(postDate.chars.data(), 8);
}

void post_to_date(const PString<8>& postDate, const PString<5>& postTime, std::array<char, 20>& dateTime) {
    const std::string_view date(postDate.chars.data(), postDate.chars.size());
    const std::int16_t day = read_number(date.substr(3, 2));
    const std::int16_t month = read_number(date.substr(0, 2));
    const std::int16_t year = read_number(date.substr(6, 2));
    const int weekday = day_of_week(day, month, year);
    // A month outside 1..12 has no name; the text still fits the field.
    const char* monthName = month >= 1 && month <= 12 ? monthNames[month] : monthNames[0];

    std::string text = std::string(dayNames[weekday]) + " " + two_digits(day) + " " + monthName + " " +
                       two_digits(year) + " ";
    text.append(postTime.chars.data(), 5);
    dateTime.fill('\0');
    text.copy(dateTime.data(), std::min(text.size(), dateTime.size() - 1));
}
