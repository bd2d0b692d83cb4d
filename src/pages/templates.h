// The stored lines of every page template. Each template is the array of its lines, so that
// trailing blanks and tab lines survive every editor; the producers join them with CR LF.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agn::templates {

std::span<const std::string_view> error_lines();
std::span<const std::string_view> session_close_lines();
std::span<const std::string_view> legacy_activex_lines();
std::span<const std::string_view> erp_activex_lines();
std::span<const std::string_view> hr_activex_lines();
// The XBAP pages of the producers PPrOpcion3, PPrOpcion4, PPrOpcion5 and PPrOpcion6.
std::span<const std::string_view> xbap_lines(int producer_number);

// The template texts, built once from the lines.
const std::string& error_text();
const std::string& session_close_text();
const std::string& legacy_activex_text();
const std::string& erp_activex_text();
const std::string& hr_activex_text();
const std::string& xbap_text(int producer_number);

}  // namespace agn::templates
