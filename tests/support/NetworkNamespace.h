#pragma once
// A network namespace of the test's own, joined to ours by a veth pair: a
// peer made inside (RunInside) is reached at PeerAddress(), and taking the
// peer's end of the pair down is a pulled cable: no FIN, no RST, packets
// simply vanish. Traffic never leaves the two ends of the pair.

#include <functional>
#include <string>

namespace testutil {

// True when the ip program (Debian package iproute2) is there.
bool IpToolAvailable();

class TNetworkNamespace {
public:
  // Makes the namespace and the pair; Available() says whether the machine allowed it.
  TNetworkNamespace();
  // Removes the namespace, which takes the pair with it.
  ~TNetworkNamespace();
  TNetworkNamespace(const TNetworkNamespace&) = delete;
  TNetworkNamespace& operator=(const TNetworkNamespace&) = delete;

  bool Available() const { return fAvailable; }
  // The address of the namespace's end of the pair.
  const std::string& PeerAddress() const { return fPeerAddress; }
  // Runs iWork on a thread of its own inside the namespace and waits for it;
  // sockets made there stay in the namespace.
  void RunInside(const std::function<void()>& iWork);
  // Takes the namespace's end of the pair down (true) or up again (false).
  void PullCable(bool iPulled);
  // Holds the namespace's loopback traffic in a queue that lets out a byte a
  // second: sockets sending there run out of room.
  void HoldLoopback();

private:
  std::string fName;
  std::string fOurEnd;
  std::string fPeerEnd;
  std::string fPeerAddress;
  bool fAvailable = false;
};

} // namespace testutil
