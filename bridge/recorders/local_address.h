#pragma once
// Addresses for the subscription a Uniview-family client makes: the recorder's IPv4 address
// (its configured text may be a host name) and the address of this computer that the recorder
// reaches it at.
//
// Threads: callable from any thread. ResolveIpv4 may block for as long as the system's resolver
// takes, so it runs on a client's send worker, never on the window thread.

#include <string>

namespace recorders {

// Dotted IPv4 text of `host` when it is written as an IPv4 address; empty for a host name.
// Never asks the resolver.
std::string NumericIpv4(const std::string& host);

// Dotted IPv4 text of `host`: the address itself when it is one, else the first IPv4 address
// the resolver gives; empty when there is none.
std::string ResolveIpv4(const std::string& host);

// Dotted IPv4 text of the local address whose route reaches `ipv4`; empty when `ipv4` is not
// an IPv4 address or no route reaches it. Sends nothing.
std::string LocalAddressFor(const std::string& ipv4);

}  // namespace recorders
