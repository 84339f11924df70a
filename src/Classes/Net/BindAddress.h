#pragma once
// The host part of a configured bind address, as the servers read it.

#include <cctype>
#include <string_view>

// Blanks around a configured address are a typing slip, not a name; empty
// means every local address.
inline std::string_view BindAddressHost(std::string_view iBindIP)
{
  while (!iBindIP.empty() && std::isspace(static_cast<unsigned char>(iBindIP.front()))) iBindIP.remove_prefix(1);
  while (!iBindIP.empty() && std::isspace(static_cast<unsigned char>(iBindIP.back()))) iBindIP.remove_suffix(1);
  return iBindIP;
}
