// The /list and /listall report: the systems of a FidoNet nodelist that
// carry a UUCP gateway flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

void list_gateways();
// The entry of one flagged line, or an empty text when the line lacks the
// fields an entry needs.
std::string gateway_entry(std::string_view line, std::int16_t zone, std::int16_t net);
void print_gateway(std::string_view line, std::int16_t zone, std::int16_t net);
