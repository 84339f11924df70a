/*
 * Creates the TLS test certificates with the openssl command-line tool on the first Get and keeps
 * them for the life of the process. The paths and the temporary folder holding the files sit in
 * one static TStore, so the files exist for as long as the paths are handed out. A failed openssl
 * run throws with its log text; because the static's initializer then throws, the next Get tries
 * again from the start.
 */
#include "support/TlsTestCertificates.h"

#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

#include <memory>
#include <stdexcept>

namespace testutil {

namespace {

struct TStore {
  // Dir is declared before Certificates, so the folder is created first and removed last.
  TTempDir Dir{"ordalink-tlscerts"};
  TTlsTestCertificates Certificates;
};

void Run(const std::vector<std::string>& iArgv, const TTempDir& iDir)
{
  // The log is appended to, so the message also holds the output of earlier runs in this folder.
  if (RunProgram(iArgv, iDir / "openssl.log") != 0)
    throw std::runtime_error("openssl failed: " + ReadFile(iDir / "openssl.log"));
}

void SelfSigned(const TTempDir& iDir, const std::string& iName, const std::string& iSubject, std::string& oCert,
                std::string& oKey)
{
  oCert = iDir / (iName + ".pem");
  oKey = iDir / (iName + ".key");
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       oKey, "-out", oCert, "-days", "2", "-subj", iSubject, "-addext", "subjectAltName=IP:127.0.0.2"},
      iDir);
}

}  // namespace

const TTlsTestCertificates& TTlsTestCertificates::Get()
{
  static const std::unique_ptr<TStore> store = [] {
    auto made = std::make_unique<TStore>();
    const TTempDir& dir = made->Dir;
    TTlsTestCertificates& c = made->Certificates;
    SelfSigned(dir, "device", "/CN=studio-device", c.DeviceCert, c.DeviceKey);
    SelfSigned(dir, "other", "/CN=other-device", c.OtherDeviceCert, c.OtherDeviceKey);
    c.WrongNameCert = dir / "wrongname.pem";
    c.WrongNameKey = dir / "wrongname.key";
    WriteFile(dir / "wrongname.ext", "subjectAltName = DNS:elsewhere.test\nextendedKeyUsage = serverAuth\n");
    Run({"openssl", "req", "-new", "-subj", "/CN=elsewhere.test", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.WrongNameKey, "-out", dir / "wrongname.csr"},
        dir);
    // The test CA signs the request with the extension file written above and a fixed serial.
    Run({"openssl", "x509", "-req", "-in", dir / "wrongname.csr", "-CA", THttpTestServer::CaFile(), "-CAkey",
         THttpTestServer::CaKeyFile(), "-set_serial", "9", "-days", "2", "-extfile", dir / "wrongname.ext", "-out",
         c.WrongNameCert},
        dir);
    c.CaAndDevice = dir / "ca-and-device.pem";
    // Both PEM texts are joined into one file, CA first.
    WriteFile(c.CaAndDevice, ReadFile(THttpTestServer::CaFile()) + ReadFile(c.DeviceCert));
    return made;
  }();
  // The unique_ptr keeps TStore at one address, so the returned reference stays valid until the
  // process exits.
  return store->Certificates;
}

}  // namespace testutil
