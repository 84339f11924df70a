#pragma once
// One windowed instance per user session: the first instance listens on a local
// socket in the abstract namespace named by a reverse-domain identifier; a later
// start connects to it, asks it to raise its window, and exits.

#include <functional>
#include <string>
#include <thread>

// The identifier the main window runs under.
extern const char* const kMainWindowIdentifier;

// What a start that ends because a windowed instance runs writes to standard
// error (one line).
inline constexpr const char* cAnotherInstanceRunning =
    "Another instance is running for this user; it was asked to show its window.";

class TSingleInstance {
public:
  // iIdentifier names the socket; the user ID is appended so two users on one
  // machine do not see each other.
  explicit TSingleInstance(std::string iIdentifier = kMainWindowIdentifier);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // True when this process is the first: it then listens, and calls iOnRaise
  // (on the listener's thread) each time a later start asks to be raised.
  // False when another instance answers: it has been asked to raise itself.
  bool Acquire(std::function<void()> iOnRaise);

  // Without listening: when a first instance answers, asks it to raise its
  // window and returns true.
  static bool AskRunningInstanceToRaise(const std::string& iIdentifier = kMainWindowIdentifier);

  // Stops listening (also done by the destructor).
  void Release();

private:
  void ListenLoop();

  std::string fName;
  std::function<void()> fOnRaise;
  int fListenFd = -1;
  int fWakePipe[2] = {-1, -1};
  std::thread fThread;
};
