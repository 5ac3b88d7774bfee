#include "config/config.h"

#include <memory>

#include "json/decode.h"
#include "json/scanner.h"
#include "platform/console.h"
#include "platform/file.h"

namespace config {

std::string Token;
std::string BotPrefix;

namespace {

struct configStruct {
  std::string Token;
  std::string BotPrefix;
};

// The record made by the last successful decoding; none before it.
std::unique_ptr<configStruct> config;

}  // namespace
}  // namespace config

template <>
struct json::Record<config::configStruct> {
  static constexpr std::string_view kName = "configStruct", kPackage = "config";
  static constexpr json::Member kMembers[] = {
      json::Field<&config::configStruct::Token>("token"),
      json::Field<&config::configStruct::BotPrefix>("botPrefix"),
  };
};

namespace config {

base::Status ReadConfig() {
  base::Result<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open("config.json");
  if (!file.ok()) return file.error();

  // The first value is read whole and its syntax checked before anything is
  // taken from it; what follows it in the file is never looked at.
  base::Result<std::string> value =
      json::ReadFirstValue([&](char* buf, size_t n) { return file->Read(buf, n); });
  if (!value.ok()) return value.error();

  json::Decoder probe(*value);
  if (probe.Peek() == json::Decoder::Kind::kNull) {
    // A file holding just null names no settings at all; treat it as the
    // mistake it is rather than as two empty settings.
    return base::Error("json: cannot unmarshal null into value of type config.configStruct");
  }
  auto record = std::make_unique<configStruct>();
  if (base::Status err = json::DecodeValid(*value, *record); !err.ok()) return err;
  config = std::move(record);

  Token = config->Token;
  BotPrefix = config->BotPrefix;
  // The token is never shown.
  platform::WriteStdout("BotPrefix: " + BotPrefix + "\n");
  platform::WriteStdout("Config loaded\n");
  return base::OkStatus();
}

}  // namespace config
