#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include "app/text_utils.h"
#include "app/updater.h"
#include "platform/private_profile.h"
#include "transfer/build_settings.h"
#include "transfer/http_client.h"

namespace {

constexpr std::size_t kUrlBuffer = 512;  // the address holds at most 511 characters
constexpr std::uint32_t kTestModeBuffer = 16;
constexpr int kAttempts = 2;
constexpr auto kRetryWait = std::chrono::milliseconds(3000);

// Ends the check when a member of the reply has a JSON type that the check cannot use.
bool TypeFailure(const std::string& reply) {
  TraceA("[TamsicUpdate]: Resp Node Type %s ERROR \n", reply.c_str());
  return false;
}

// Reads a member that should hold text: absent or null gives "", numbers and booleans give their
// text, arrays and objects are a type surprise.
bool ReadText(const Json::Value& object, const char* name, std::string* out) {
  const Json::Value& v = object[name];
  if (v.isNull()) {
    out->clear();
    return true;
  }
  if (v.isArray() || v.isObject()) return false;
  *out = v.asString();
  return true;
}

// Builds the entry of one |blockurl| element; false when the element or a member has a type the
// check cannot use.
bool ReadEntry(const Json::Value& element, PackageEntry* entry) {
  if (!element.isObject()) return false;
  std::string url;
  std::string range;
  if (!ReadText(element, "url", &url) || !ReadText(element, "md5", &entry->md5) ||
      !ReadText(element, "ver_range", &range)) {
    return false;
  }
  entry->url = Utf8ToAnsi(url);
  const Json::Value& type = element["type"];
  if (type.isNull()) {
    entry->type = 0;
  } else if (type.isInt()) {
    entry->type = type.asInt();
  } else {
    return false;
  }
  auto dash = range.find('-');
  if (dash == std::string::npos) {
    entry->rangeFrom.clear();
    entry->rangeTo.clear();
  } else {
    entry->rangeFrom = range.substr(0, dash);
    entry->rangeTo = range.substr(dash + 1);
  }
  return true;
}

// Reads the test-mode number from [UPDATE] is_test of "update.ini" beside the program; "2" when
// the file or the key is missing.
int ReadTestMode() {
  std::wstring path = GetAppDirW() + L"update.ini";
  wchar_t buffer[kTestModeBuffer] = {};
  platform::ReadProfileString(L"UPDATE", L"is_test", L"2", buffer, kTestModeBuffer, path.c_str());
  return ParseDecimal(buffer);
}

}  // namespace

bool Updater::GetFileHash() {
  const int type = ReadTestMode();

  const std::string encodedProduct = UrlEncode(AnsiToUtf8(product));
  const std::string requestVersion = version == "0" ? "400" : version;
  const std::string format = std::string("https://") + update_service_host() + UpdateRequestFormat;
  char url[kUrlBuffer];
  int needed = std::snprintf(url, sizeof(url), format.c_str(), channel.c_str(),
                             encodedProduct.c_str(), requestVersion.c_str(), type);
  if (needed < 0 || static_cast<std::size_t>(needed) >= sizeof(url)) {
    // A cut address would ask for something else: give up instead.
    TraceA("[TamsicUpdate]: GetFileHash Url Too Long %d \n", needed);
    return false;
  }

  std::string reply;
  {
    http_client client;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      int result = client.fetch(url, append_to_string, &reply, nullptr);
      TraceA("[TamsicUpdate]: GetFileHash Req %s\n", url);
      if (result == 0) break;
      TraceW(L"[TamsicUpdate]: GetFileHash Error Ret %d \n", result);
      std::this_thread::sleep_for(kRetryWait);
    }
  }
  if (reply.empty()) {
    TraceA("[TamsicUpdate]: GetFileHash Resp Empty \n");
    return false;
  }

  // jsoncpp reports wrong member types by throwing; every such surprise ends the check here.
  try {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(reply, root)) {
      TraceA("[TamsicUpdate]: Prase Resp %s ERROR \n", reply.c_str());
      return false;
    }
    if (!root.isObject() || !root.isMember("code") || !root["code"].isInt()) {
      TraceA("[TamsicUpdate]: LOST Code Node %s ERROR \n", reply.c_str());
      return false;
    }
    if (root["code"].asInt() != 0) {
      TraceA("[TamsicUpdate]: Code Status %s ERROR \n", reply.c_str());
      return false;
    }
    const Json::Value& data = root["data"];
    if (data.isNull() || data.empty()) return false;
    if (!data.isObject()) return TypeFailure(reply);

    std::string latest;
    if (!ReadText(data, "version", &latest)) return TypeFailure(reply);
    if (latest.compare(version) <= 0) {
      TraceA("[TamsicUpdate]: No need update %s \n", reply.c_str());
      return false;
    }
    if (data.isMember("min_ver")) {
      const Json::Value& minVer = data["min_ver"];
      if (!minVer.isString()) return TypeFailure(reply);
      minVersion = minVer.asString();
    }

    const Json::Value& blockurl = data["blockurl"];
    if (blockurl.isNull() || blockurl.empty() || !blockurl.isArray()) return false;
    std::map<std::string, PackageEntry> entries;
    for (Json::ArrayIndex i = 0; i < blockurl.size(); ++i) {
      PackageEntry entry;
      if (!ReadEntry(blockurl[i], &entry)) return TypeFailure(reply);
      entries.insert({entry.rangeFrom, entry});  // the first entry of a range start stays
    }

    auto chosen = entries.find(version);
    if (chosen == entries.end()) chosen = entries.find(latest);
    if (chosen == entries.end()) return false;
    packageUrl = chosen->second.url;
    packageMd5 = chosen->second.md5;
    return true;
  } catch (const std::exception&) {
    return TypeFailure(reply);
  }
}
