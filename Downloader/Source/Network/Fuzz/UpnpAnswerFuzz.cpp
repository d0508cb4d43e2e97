// What a gateway sends is outside input: any answer must parse or be
// refused, within the size limits, with texts no longer than 255 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "Network/UpnpIgdClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  int status = 0;
  std::string body;
  // The input as a body alone, then as a whole answer's body.
  if (!ParseUpnpHttpAnswer(input, &status, &body)) body.clear();
  for (const std::string* text : {static_cast<const std::string*>(&input), static_cast<const std::string*>(&body)}) {
    std::map<std::string, std::string> values;
    ParseUpnpReply(*text, &values);
    IgdDeviceTexts texts;
    if (ParseIgdDeviceTexts(*text, &texts) && (texts.manufacturer.size() > 255 || texts.model.size() > 255 ||
                                               texts.modelNumber.size() > 255 || texts.presentationUrl.size() > 255))
      std::abort();
    std::string control, type;
    ParseUpnpGatewayDescription(*text, "http://127.0.0.1:5000/rootDesc.xml", &control, &type);
  }
  return 0;
}
