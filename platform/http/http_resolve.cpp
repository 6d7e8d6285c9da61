// The addresses a transfer may reach: the name lookup, which a stop need not
// wait for, and the rule that a public page's prefetch reaches public
// addresses only (address_policy.h), checked on the address connected to, or
// through an upstream proxy on every address the name has here.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/http/internet_state.h"

namespace velonix {

using namespace internet_internal;

bool BeastInternet::Impl::Resolve(Request& r, const UrlHost& where, Clock::time_point deadline,
                                  std::vector<tcp::endpoint>& out) {
  std::string host = where.host;
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(address, where.port);
    return true;
  }
  if (options.resolve) {
    for (const std::string& literal : options.resolve(host)) {
      auto found = asio::ip::make_address(literal, ec);
      if (!ec) out.emplace_back(found, where.port);
    }
    if (!out.empty()) return true;
    SetError(kErrorNameNotResolved);
    return false;
  }
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port = where.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<tcp::endpoint> endpoints;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        endpoints.push_back(endpoint);
      }
      ::freeaddrinfo(found);
    }
    MutexLock lock(lookup->mutex);
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
    lookup->done_cv.NotifyAll();
  }).detach();
  std::vector<tcp::endpoint> endpoints;
  for (;;) {
    {
      MutexLock lock(lookup->mutex);
      if (!lookup->done) lookup->done_cv.WaitFor(lookup->mutex, options.stop_poll);
      if (lookup->done) {
        endpoints = lookup->endpoints;
        break;
      }
    }
    // The stop check is the caller's code: asked without the lookup's lock.
    if (r.connection->Stopped()) {
      SetError(kErrorCancelled);
      return false;
    }
    if (Clock::now() >= deadline) {
      SetError(kErrorTimeout);
      return false;
    }
  }
  if (endpoints.empty()) {
    SetError(kErrorNameNotResolved);
    return false;
  }
  out = std::move(endpoints);
  return true;
}

// The others are dropped before connecting, and none left refuses the hop.
bool BeastInternet::Impl::FilterForPage(Request& r, AddressScope page,
                                        std::vector<tcp::endpoint>& endpoints) {
  std::erase_if(endpoints, [page](const tcp::endpoint& e) {
    return !PageMayReach(page, ScopeOf(e.address().to_string()));
  });
  if (!endpoints.empty()) return true;
  address_policy.Refuse(r.url.Key());
  SetError(kErrorPrivateAddressRefused);
  return false;
}

bool BeastInternet::Impl::CheckConnected(Request& r, std::optional<AddressScope> page) {
  boost::system::error_code ec;
  const auto remote = r.link->Socket().remote_endpoint(ec);
  const std::string address = ec ? std::string("0.0.0.0") : remote.address().to_string();
  r.connected_scope = ScopeOf(address);
  if (!page || address_policy.Allows(*page, address, r.url.Key())) return true;
  DropLink(r);
  SetError(kErrorPrivateAddressRefused);
  return false;
}

// The final address is the proxy's to choose: the target's name is resolved
// here instead. A name that does not resolve here is left to the proxy.
bool BeastInternet::Impl::CheckThroughProxy(Request& r) {
  const std::optional<AddressScope> page = r.connection->prefetch_for;
  if (!page) return true;
  std::vector<std::string> addresses;
  if (!ResolveHere(r, r.url.where, addresses)) return false;
  r.connected_scope = ScopeOfAnswers(addresses);
  if (address_policy.AllowsAll(*page, addresses, r.url.Key())) return true;
  SetError(kErrorPrivateAddressRefused);
  return false;
}

bool BeastInternet::Impl::ResolveHere(Request& r, const UrlHost& where, std::vector<std::string>& addresses) {
  std::vector<tcp::endpoint> endpoints;
  if (!Resolve(r, where, Clock::now() + options.connect_timeout, endpoints)) {
    if (r.connection->Stopped()) return false;
    SetError(0);
  }
  for (const auto& e : endpoints) addresses.push_back(e.address().to_string());
  return true;
}

}  // namespace velonix
