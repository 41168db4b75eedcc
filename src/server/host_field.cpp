#include "server/host_field.h"

#include <boost/url/parse.hpp>

namespace tavrin::server {

bool ValidHostField(std::string_view value) {
  // The Host field is the authority of the target without its user information.
  auto parsed = boost::urls::parse_authority(value);
  return parsed && !parsed->has_userinfo();
}

}  // namespace tavrin::server
