#pragma once

#include <chrono>
#include <string>

// Settings of one HalvioClient. The defaults are the product's; the test bed
// and the tests point baseUrl and caFile at their own service.
struct CloudSettings {
  // https address of the cloud account service, without path or trailing '/'.
  // Any other scheme is refused before anything is sent.
  std::string baseUrl = "https://cloud.halvio.invalid";
  // PEM bundle of trusted CAs for the service; empty means the system store.
  std::string caFile;
  // The fixed Authorization value of the sign-in request (the same for every
  // user). Never logged.
  std::string signInAuthorization = "pemtiv";
  // Time limit of every HTTP connect, read and write.
  std::chrono::milliseconds timeout{15000};
};
