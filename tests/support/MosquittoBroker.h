#pragma once
// A real mosquitto broker on a free 127.0.0.1 port for the tests, started from
// a generated configuration in a temp folder and stopped by its PID.

#include "support/TestUtil.h"

#include <memory>
#include <string>

namespace testutil {

class TMosquittoBroker {
public:
  enum class TMode { Anonymous, Password, Tls };

  // Password mode accepts iUser/iPassword only. TLS mode serves a certificate
  // for the name "localhost" only, signed by a test CA made with openssl here
  // (CaFile()); it also allows anonymous clients.
  explicit TMosquittoBroker(TMode iMode = TMode::Anonymous, std::string iUser = "tester",
                            std::string iPassword = "secret");
  ~TMosquittoBroker();

  // TLS mode: serve this certificate and key instead of the generated ones
  // (call before Start).
  void UseCertificate(std::string iCertFile, std::string iKeyFile);

  // Starts the broker and waits until it accepts connections; throws on failure.
  void Start();
  void Stop();
  // Stops and starts again on the same port.
  void Restart();

  int Port() const { return fPort; }
  std::string Host() const { return "127.0.0.1"; }
  std::string Uri() const;
  const std::string& CaFile() const { return fCaFile; }
  const std::string& User() const { return fUser; }
  const std::string& Password() const { return fPassword; }
  std::string LogFile() const { return fDir / "mosquitto.log"; }
  const TTempDir& Dir() const { return fDir; }

  // Runs mosquitto_pub with the given extra arguments against this broker.
  int Publish(const std::string& iTopic, const std::string& iPayload, bool iRetain = false);

private:
  void WriteConfig();
  void MakeCertificates();

  TMode fMode;
  std::string fUser, fPassword;
  TTempDir fDir{"ordalink-mosquitto"};
  int fPort = 0;
  std::string fCaFile;
  std::string fCertFile, fKeyFile;  // empty: the generated ones
  TChildProcess fProcess;
};

// True when the mosquitto program is installed (tests skip cleanly otherwise).
bool MosquittoAvailable();

} // namespace testutil
