#pragma once
// Certificates for tests of the TLS trust rule, made with the openssl tool
// once per test process in a private temporary folder.

#include <string>

namespace testutil {

struct TTlsTestCertificates {
  static const TTlsTestCertificates& Get();  // throws when openssl fails

  // A studio device's own certificate: self-signed, "CN=studio-device", for
  // the address 127.0.0.2 only (so reaching it as 127.0.0.1 fails the name).
  std::string DeviceCert, DeviceKey;
  // Another device's self-signed certificate for the same address.
  std::string OtherDeviceCert, OtherDeviceKey;
  // Signed by the test CA (THttpTestServer::CaFile()) for the name
  // elsewhere.test only.
  std::string WrongNameCert, WrongNameKey;
  // The test CA followed by the device's certificate, as one CA file.
  std::string CaAndDevice;
};

}  // namespace testutil
