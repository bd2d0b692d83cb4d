// The transfer codings a Transfer-Encoding field lists, read for the request front's check of
// how a body is framed (request_front.cpp).
#pragma once

#include <string_view>
#include <vector>

namespace agn {

// One field's list of transfer codings (RFC 9110, 5.6.1, and RFC 9112, 7): each
//   token *( OWS ";" OWS token "=" ( token / quoted-string ) )
// with empty elements allowed. Each coding's name goes to names, with whether it had
// parameters; false when the list is malformed.
struct transfer_coding {
  std::string_view name;
  bool parameters;
};
bool read_transfer_codings(std::string_view list, std::vector<transfer_coding>& names);

}  // namespace agn
