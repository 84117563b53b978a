#include "tovana/engines/http/credentials.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>

#include "tests/support/log_recorder.h"
#include "tovana/engines/http/url.h"

namespace tovana::http {
namespace {

using namespace std::string_literals;
using namespace ::testing;

TEST(Credentials, AreMaskedHoweverTheyAreSpelled) {
  const Headers headers = {{"AUTHORIZATION", "Bearer sk-Very/\"long\"&secret"},
                           {"x-Api-KEY", "k2k2"},
                           {"X-Secret", "Token al-pha be-ta"},
                           {"X-Trace", "harmless"},
                           {"Cookie", ""}};
  const Environment environment = {{"http_proxy", "http://anna:hid/den@h:1"},
                                   {"https_proxy", "http://anna@h"},
                                   {"all_proxy", "x://y:p%C3%A4\xF0\x9F\x98\x80@h"},
                                   {"ALL_PROXY", "x://y:al@lproxy@h"}};
  const Credentials credentials(
      headers, "http://us%65r:pass%40word@h/p?token=tk&page=12&v=k2k2-02#frag", &environment);
  const std::pair<std::string, const char*> cases[] = {
      {R"(sk-Very/"long"&secret)", "***"},
      {R"(a sk-Very\/\"long\"&secret, SK-VERY/"LONG"&SECRET b)", "a ***, *** b"},
      {R"({\"key\": \"sk-Very\\\/\\\"long\\\"\u0026secret\"})", R"({\"key\": \"***\"})"},
      {R"(sk\x2dVery\u002F\u0022long%22%26secret)", "***"},
      {"sk-Very/&quot;long&#34;&amp;s&#x65;cret", "***"},
      {"Authorization: Bearer sk-Very/\"long\"&secret", "Authorization: ***"},
      {"it breaks off: sk-Very\\u00", "it breaks off: ***"},
      {"sk-other, very, harmless, s", "sk-other, very, harmless, s"},
      {"k2k2k2k2", "******"},
      {"user:pass@word and us%65r, pass%40word", "*** and ***, ***"},
      {"no tk for user, but tks and 12", "no *** for ***, but tks and 12"},
      {"since k2k2-02", "since ***"},
      {"Unsupported proxy syntax in 'http://anna:hid/den@h:1'",
       "Unsupported proxy syntax in 'http://***@h:1'"},
      {"Could not resolve proxy: lproxy", "Could not resolve proxy: ***"},
      {"in base64: azJrMg==, azJrMg", "in base64: ***, ***"},
      {"Authorization: Basic dXNlcjpwYXNzQHdvcmQ=", "Authorization: Basic ***"},
      {"Proxy-Authorization: Basic YW5uYTo=", "Proxy-Authorization: Basic ***"},
      {"token al-pha be-ta, al-pha, be-ta", "***, ***, ***"},
      {R"(y:p\u00e4\ud83d\uDE00@ y:p&#xe4;&#128512;@ y:p%c3%a4%F0%9F%98%80@)", "***@ ***@ ***@"},
      {R"(y:p\u00c3\u00a4\\ud83d\\ude00@)", "***@"},
      {"100% \\ & &#; %zz \\u12 &lt", "100% \\ & &#; %zz \\u12 &lt"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(credentials.masked(text), masked);
  EXPECT_EQ(credentials.excerpt("ab\nsk-Very/\"long\"&secret", 6), "ab\\n**…");
  EXPECT_EQ(credentials.excerpt("ab\xC3\xA9", 3), "ab…");
}

TEST(Credentials, WarnOnceAHostWhenAKeyGoesInTheOpen) {
  const testing::LogRecorder log;
  const Headers key = {{"Authorization", "Bearer secret"}};
  for (const char* url : {"https://a.example/", "http://127.0.0.1:80/", "http://LOCALHOST./",
                          "http:///f.example", "http://127.1/", "http://0.0.0.0/", "http://[::1]/",
                          "http://[::]/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/",
                          "http:/e.example", "http://a.example/", "http://A.example:81/",
                          "http://127.0.0.1.example/", "http://u:p@ss/word@c.example/"}) {
    warn_if_exposed(Credentials(key, url), url, "Test call");
  }
  warn_if_exposed(Credentials({}, "http://b.example/?page=1"), "http://b.example/?page=1", "Test");
  warn_if_exposed(Credentials({}, "http://d.example/?key=1"), "http://d.example/?key=1", "Test");
  const char* const hosts[] = {"a.example", "127.0.0.1.example", "for *** is", "d.example"};
  ASSERT_THAT(log.records(), SizeIs(std::size(hosts)));
  for (std::size_t i = 0; i < std::size(hosts); ++i) {
    EXPECT_EQ(log.records()[i].logger, "engines.http");
    EXPECT_THAT(log.records()[i].message(), AllOf(HasSubstr(hosts[i]), Not(HasSubstr("secret"))));
  }
}

TEST(Url, IsMaskedWhereItHoldsSecretsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/a;c=d", "http://h:1/a;c=d"},
      {"http://[::1]:80/%40cf/m", "http://[::1]:80/%40cf/m"},
      {"http://user:12/ter2@h/v1#x", "http://***@h/v1#***"},
      {"http://user:hun#ter2@h", "http://***"},
      {"http://user:hun?ter2@h", "http://***"},
      {"http:///user:hunter2@h", "http://***@h"},
      {"http://user:hunter2%40h/", "http://***%40h/"},
      {"http:/user:hunter2@h", "***@h"},
      {"user:hunter2@h", "***@h"},
      {"http://h?key=a=b&flag&x=#frag", "http://h?key=***&***&x=***#***"},
      {"http://h?key=s@cret&token=t", "http://***"},
      {"http://h/\r\nx", "http://h/\\r\\nx"},
      {"no url at all", "no url at all"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(masked_url(url), masked);
  for (const char* url : {"http://", "http:///x", "http://:80", "http://?x"}) {
    EXPECT_FALSE(url_origin(url)) << url;
  }
  EXPECT_EQ(url_origin("/x", "http://h/y")->host, "h");
}

}  // namespace
}  // namespace tovana::http
