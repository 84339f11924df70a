/*
 * Runs a mosquitto broker as a child process for tests, configured for anonymous, password or TLS
 * access on 127.0.0.1. Start writes mosquitto.conf into the broker's own folder fDir, launches the
 * program and waits until the port accepts connections. When it chose the port itself and a
 * parallel test took it first, it picks a fresh port and retries. In TLS mode a CA and server
 * certificate are made with the openssl tool; UseCertificate can supply other server files, but it
 * must come before Start. Publish sends through mosquitto_pub with the credentials the mode needs.
 */
#include "support/MosquittoBroker.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace testutil {

namespace {

// The broker program on PATH (scripts/test puts /usr/sbin, where Debian
// installs it, on PATH); empty when there is none.
const std::string& FindMosquittoPath()
{
  // Looked up once per process; later calls reuse the result.
  static const std::string found = FindProgram("mosquitto");
  return found;
}

const char* FindMosquitto()
{
  const std::string& path = FindMosquittoPath();
  // The pointer refers to a static string, so it stays valid for the life of the process.
  return path.empty() ? nullptr : path.c_str();
}

} // namespace

bool MosquittoAvailable()
{
  return FindMosquitto() != nullptr;
}

TMosquittoBroker::TMosquittoBroker(TMode iMode, std::string iUser, std::string iPassword)
  : fMode(iMode), fUser(std::move(iUser)), fPassword(std::move(iPassword))
{
}

TMosquittoBroker::~TMosquittoBroker()
{
  Stop();
}

std::string TMosquittoBroker::Uri() const
{
  return (fMode == TMode::Tls ? "ssl://" : "tcp://") + Host() + ":" + std::to_string(fPort);
}

void TMosquittoBroker::MakeCertificates()
{
  const std::string dir = fDir.Path().string();
  const std::string ca = dir + "/ca.pem", caKey = dir + "/ca.key";
  const std::string key = dir + "/server.key", csr = dir + "/server.csr", cert = dir + "/server.pem";
  const std::string ext = dir + "/server.ext";
  // The certificate names only localhost (DNS), so TLS clients must connect by that name.
  WriteFile(ext, "subjectAltName=DNS:localhost\n");
  const std::string log = dir + "/openssl.log";
  // Each openssl run logs to openssl.log; a non-zero exit throws with that log's content.
  auto run = [&](const std::vector<std::string>& argv) {
    if (RunProgram(argv, log) != 0) throw std::runtime_error("openssl failed: " + ReadFile(log));
  };
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca,
       "-days", "2", "-subj", "/CN=Ordalink Test CA"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
       "/CN=localhost"});
  run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
       cert, "-days", "2", "-extfile", ext});
  // Set only after all three steps succeed, so a failure leaves fCaFile empty and a later
  // WriteConfig tries again.
  fCaFile = ca;
}

void TMosquittoBroker::UseCertificate(std::string iCertFile, std::string iKeyFile)
{
  fCertFile = std::move(iCertFile);
  fKeyFile = std::move(iKeyFile);
}

void TMosquittoBroker::WriteConfig()
{
  const std::string dir = fDir.Path().string();
  std::string conf;
  // Running as root in CI: keep root so the broker can read its files.
  if (::getuid() == 0) conf += "user root\n";
  // No persistence, so retained messages do not outlive a restart.
  conf += "persistence false\n";
  conf += "log_dest file " + dir + "/mosquitto.log\n";
  conf += "log_type all\n";
  conf += "listener " + std::to_string(fPort) + " 127.0.0.1\n";
  switch (fMode) {
  case TMode::Anonymous:
    conf += "allow_anonymous true\n";
    break;
  case TMode::Password: {
    const std::string passwords = dir + "/passwords";
    // mosquitto_passwd -b adds the user to an existing file, so the file is created empty first.
    WriteFile(passwords, "");
    if (RunProgram({"mosquitto_passwd", "-b", passwords, fUser, fPassword}) != 0)
      throw std::runtime_error("mosquitto_passwd failed");
    conf += "allow_anonymous false\n";
    conf += "password_file " + passwords + "\n";
    break;
  }
  case TMode::Tls:
    // Without UseCertificate the generated server files are used; the generated CA file is named
    // as cafile either way.
    if (fCaFile.empty()) MakeCertificates();
    conf += "allow_anonymous true\n";
    conf += "cafile " + fCaFile + "\n";
    conf += "certfile " + (fCertFile.empty() ? dir + "/server.pem" : fCertFile) + "\n";
    conf += "keyfile " + (fKeyFile.empty() ? dir + "/server.key" : fKeyFile) + "\n";
    conf += "tls_version tlsv1.2\n";
    break;
  }
  WriteFile(fDir.Path() / "mosquitto.conf", conf);
}

void TMosquittoBroker::Start()
{
  const char* program = FindMosquitto();
  if (!program) throw std::runtime_error("mosquitto is not installed");
  // Decided once: a port that is non-zero at the first Start, or kept from it, is reused by later
  // attempts and by Restart, so clients find the broker at the same address.
  const bool choosePort = fPort == 0;
  for (int attempt = 1;; ++attempt) {
    if (choosePort) fPort = FreeTcpPort();
    WriteConfig();
    fProcess.Start({program, "-c", (fDir.Path() / "mosquitto.conf").string()}, fDir / "stdout.log");
    // Both conditions are needed: an accepting port alone could belong to another process while
    // the broker has already exited.
    if (WaitUntil([&] { return PortAccepts(fPort) || !fProcess.Running(); }) && fProcess.Running()) return;
    const std::string output = ReadFile(fDir / "stdout.log");
    fProcess.Stop();
    // Tests run in parallel: another one may take the free port before the
    // broker binds it.
    if (choosePort && attempt < 5 && output.find("Address already in use") != std::string::npos) continue;
    throw std::runtime_error("mosquitto did not start: " + output + ReadFile(LogFile()));
  }
}

void TMosquittoBroker::Stop()
{
  fProcess.Stop();
}

void TMosquittoBroker::Restart()
{
  Stop();
  // The port is ours: the old socket is gone once the process has ended.
  Start();
}

int TMosquittoBroker::Publish(const std::string& iTopic, const std::string& iPayload, bool iRetain)
{
  std::vector<std::string> argv = {"mosquitto_pub", "-h", Host(), "-p", std::to_string(fPort),
                                   "-t", iTopic, "-m", iPayload};
  // -r makes the broker keep the message as retained.
  if (iRetain) argv.push_back("-r");
  if (fMode == TMode::Password) argv.insert(argv.end(), {"-u", fUser, "-P", fPassword});
  // -h localhost matches the name in the generated certificate.
  if (fMode == TMode::Tls) argv.insert(argv.end(), {"--cafile", fCaFile, "-h", "localhost"});
  // Returns mosquitto_pub's exit status.
  return RunProgram(argv);
}

} // namespace testutil
