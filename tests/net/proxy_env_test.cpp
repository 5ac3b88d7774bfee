/*
 * Checks which proxy, if any, ProxyFor chooses for a URL. The environment is passed in as a lookup
 * function, so each row brings its own variables and the real ones play no part. The table covers
 * the order of upper-case and lower-case names, a proxy given without a scheme, and the forms of
 * NO_PROXY entry; a separate test covers the user name and password.
 */
#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace net {
namespace {

// A NO_PROXY name also exempts its subdomains, but only at a dot: discord.gg does not cover
// evildiscord.gg. With a leading dot the name itself is still proxied. An entry with a port must
// match the target's port, which for wss defaults to 443.
TEST(ProxyFor, Table) {
  struct Case {
    const char* name;
    const char* target;
    std::map<std::string, std::string> env;
    const char* proxy;  // nullptr: direct
  } cases[] = {
      {"NothingSet", "wss://gateway.discord.gg/?v=9", {}, nullptr},
      {"UpperCase", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"LowerCase", "wss://gateway.discord.gg/", {{"https_proxy", "socks5://p:1080"}}, "socks5://p:1080"},
      {"UpperWins", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}},
       "http://a:1"},
      {"EmptyUpperFallsBack", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}},
       "http://b:2"},
      {"HttpProxyNotForWss", "wss://gateway.discord.gg/", {{"HTTP_PROXY", "http://a:1"}}, nullptr},
      {"BareHostPort", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "p:3128"}}, "http://p:3128"},
      {"NoProxyExact", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "gateway.discord.gg"}},
       nullptr},
      {"NoProxySubdomain", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "discord.gg"}},
       nullptr},
      {"NoProxyDotOnlySubdomains", "wss://discord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".discord.gg"}},
       "http://p:1"},
      {"NoProxyNotASuffixMatch", "wss://evildiscord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "discord.gg"}},
       "http://p:1"},
      {"NoProxyStar", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}, nullptr},
      {"NoProxyList", "wss://127.0.0.1:8443/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com, 127.0.0.1"}},
       nullptr},
      {"NoProxyCidr", "wss://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, nullptr},
      {"NoProxyPortMatches", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "gateway.discord.gg:443"}},
       nullptr},
      {"NoProxyPortDiffers", "wss://gateway.discord.gg/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "gateway.discord.gg:80"}},
       "http://p:1"},
      {"UpperNoProxyWins", "wss://gateway.discord.gg/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "gateway.discord.gg"}}, "http://p:1"},
  };
  for (const auto& c : cases) {
    auto target = ParseUrl(c.target);
    ASSERT_TRUE(target.ok()) << c.name;
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // Unset and set-but-empty are different answers here; EmptyUpperFallsBack needs the second.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto proxy = ProxyFor(*target, env);
    // There are two layers to check: the lookup may fail, and a successful one may still hold no
    // proxy, meaning a direct connection.
    ASSERT_TRUE(proxy.ok()) << c.name << ": " << proxy.error().text();
    if (c.proxy == nullptr) {
      // The message dereferences the proxy, which works because gtest evaluates it only on
      // failure, when there is one.
      EXPECT_FALSE(proxy->has_value()) << c.name << " went to " << (*proxy)->HostPort();
    } else {
      ASSERT_TRUE(proxy->has_value()) << c.name;
      // Rebuilt from the parsed parts, so the bare "p:3128" must have gained the http scheme.
      EXPECT_EQ((*proxy)->scheme + "://" + (*proxy)->HostPort(), c.proxy) << c.name;
    }
  }
}

TEST(ProxyFor, KeepsCredentials) {
  auto target = ParseUrl("wss://gateway.discord.gg/");
  ASSERT_TRUE(target.ok());
  auto proxy = ProxyFor(*target, [](const char* name) -> std::optional<std::string> {
    // %40 is '@' and %3A is ':'. Both also separate the parts of a URL, so the credentials must be
    // split off first and decoded afterwards, giving "us@er" and "p:ss".
    if (std::string(name) == "HTTPS_PROXY") return "http://us%40er:p%3Ass@p:3128";
    return std::nullopt;
  });
  ASSERT_TRUE(proxy.ok() && proxy->has_value());
  EXPECT_EQ((*proxy)->user, "us@er");
  EXPECT_EQ((*proxy)->password, "p:ss");
}

}  // namespace
}  // namespace net
