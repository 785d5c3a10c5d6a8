// API address normalisation: every parsing rule and its error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.h"

namespace vorn {
namespace {

struct UrlCase {
  std::string in;
  std::string out;  // the normalised address, or "ERR: " and the error text
};

std::string Normalize(const std::string& in) {
  Result<std::string> r = NormalizeBaseUrl(in);
  if (!r.ok()) return "ERR: " + r.error().text();
  return *r;
}

TEST(NormalizeBaseURLTest, AcceptedAddressesAreReducedToSchemeAndHost) {
  const UrlCase cases[] = {
      {"http://10.0.0.5", "http://10.0.0.5"},
      {"https://10.0.0.5/", "https://10.0.0.5"},
      {"  HTTPS://10.0.0.5:8443/base/path/?x=1#top  ", "https://10.0.0.5:8443"},
      {"HTTPS://10.0.0.5:8443/base/", "https://10.0.0.5:8443"},
      {"HtTp://Example.COM/", "http://Example.COM"},
      {"http://user:pw@host:80/x", "http://host:80"},
      {"http://user@host", "http://host"},
      {"http://a@b@host", "http://host"},
      {"http://u%41:p%3A@host", "http://host"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"http://[2001:db8::1]:443", "http://[2001:db8::1]:443"},
      {"http://[1::2:3:4:5:6:7]", "http://[1::2:3:4:5:6:7]"},
      {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]"},
      {"http://[::ffff:1.2.3.4]", "http://[::ffff:1.2.3.4]"},
      {"http://h:1", "http://h:1"},
      {"http://h:65535", "http://h:65535"},
      {"http://h:008443", "http://h:008443"},
      {"http://[::1]:65535", "http://[::1]:65535"},
      {"http://:8080", "http://:8080"},
      {"http://host:", "http://host:"},
      {"https://h?x=1", "https://h"},
      {"https://h?%zz", "https://h"},
      {"https://h#frag", "https://h"},
      {"https://h#", "https://h"},
      {"https://h#\x01", "https://h"},
      {"http://h/%41%2f", "http://h"},
      {"http://ex%C3%A4mple.com", "http://ex\xC3\xA4mple.com"},
      {"http://ex\xC3\xA4mple.com", "http://ex\xC3\xA4mple.com"},
      {"http://h%25", "http://h%"},
      {"http://h<>\"!$&'()*+,;=~_-.", "http://h<>\"!$&'()*+,;=~_-."},
      {"http://h]", "http://h]"},
      {"\xC2\xA0\tHTTP://h\xE3\x80\x80\n", "http://h"},
      {"http://h/path with space", "http://h"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.out) << "input: " << c.in;
    // A normalised address normalises to itself, unless decoding its
    // escapes left a "%" in the host.
    if (c.out.find('%') == std::string::npos) {
      EXPECT_EQ(Normalize(c.out), c.out) << "input: " << c.out;
    }
  }
}

TEST(NormalizeBaseURLTest, RejectedAddressesNameTheirFault) {
  const UrlCase cases[] = {
      // No usable scheme.
      {"", "ERR: scheme must be http or https"},
      {" \t\n", "ERR: scheme must be http or https"},
      {"localhost:8080", "ERR: scheme must be http or https"},
      {"10.0.0.5", "ERR: scheme must be http or https"},
      {"ftp://10.0.0.5", "ERR: scheme must be http or https"},
      {"//host", "ERR: scheme must be http or https"},
      {"/path", "ERR: scheme must be http or https"},
      {"h+s.x-y://host", "ERR: scheme must be http or https"},
      {"https+x://host", "ERR: scheme must be http or https"},
      {"-", "ERR: scheme must be http or https"},
      // No host.
      {"http:10.0.0.5", "ERR: host is missing"},
      {"http://", "ERR: host is missing"},
      {"http:///x", "ERR: host is missing"},
      {"http:/x", "ERR: host is missing"},
      {"http:%zz", "ERR: host is missing"},
      {"http://@", "ERR: host is missing"},
      {"https://?x", "ERR: host is missing"},
      // c: scheme syntax.
      {":foo", "ERR: parse \":foo\": missing protocol scheme"},
      {"://h", "ERR: parse \"://h\": missing protocol scheme"},
      // e: a colon in the first segment of a relative reference.
      {"192.168.1.10:8080",
       "ERR: parse \"192.168.1.10:8080\": first path segment in URL cannot "
       "contain colon"},
      {"1http://h",
       "ERR: parse \"1http://h\": first path segment in URL cannot contain "
       "colon"},
      {"a_b:c/d",
       "ERR: parse \"a_b:c/d\": first path segment in URL cannot contain "
       "colon"},
      // b: control characters before the fragment.
      {"http://h\x01",
       "ERR: parse \"http://h\\x01\": invalid control character in URL"},
      {"http://h/\x7f",
       "ERR: parse \"http://h/\\x7f\": invalid control character in URL"},
      {"http://h/a\tb",
       "ERR: parse \"http://h/a\\tb\": invalid control character in URL"},
      // f: user information.
      {"http://us er@h", "ERR: parse \"http://us er@h\": invalid userinfo"},
      {"http://us\xC3\xA4r@h",
       "ERR: parse \"http://us\xC3\xA4r@h\": invalid userinfo"},
      {"http://u%zz@h",
       "ERR: parse \"http://u%zz@h\": invalid URL escape \"%zz\""},
      {"http://u:p%4@h",
       "ERR: parse \"http://u:p%4@h\": invalid URL escape \"%4\""},
      // The host is read before the user information.
      {"http://us er@h:1:2",
       "ERR: parse \"http://us er@h:1:2\": invalid port \":1:2\" after host"},
      // g: bracketed hosts.
      {"http://[::1", "ERR: parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]x",
       "ERR: parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1]:8a",
       "ERR: parse \"http://[::1]:8a\": invalid port \":8a\" after host"},
      {"http://[::1]::80",
       "ERR: parse \"http://[::1]::80\": invalid port \"::80\" after host"},
      {"http://[1.2.3.4]",
       "ERR: parse \"http://[1.2.3.4]\": invalid IP-literal"},
      {"http://[1.2.3.4]:80",
       "ERR: parse \"http://[1.2.3.4]:80\": invalid IP-literal"},
      {"http://[zz]",
       "ERR: parse \"http://[zz]\": invalid host: IPv6 address \"zz\": "
       "unexpected character"},
      {"http://[:]",
       "ERR: parse \"http://[:]\": invalid host: IPv6 address \":\": each "
       "colon-separated field must have at least one digit"},
      {"http://[]",
       "ERR: parse \"http://[]\": invalid host: IPv6 address \"\": empty "
       "address"},
      {"http://[1:2:3]",
       "ERR: parse \"http://[1:2:3]\": invalid host: IPv6 address \"1:2:3\": "
       "address too short"},
      {"http://[1::2::3]",
       "ERR: parse \"http://[1::2::3]\": invalid host: IPv6 address "
       "\"1::2::3\": multiple :: in address"},
      {"http://[12345::]",
       "ERR: parse \"http://[12345::]\": invalid host: IPv6 address "
       "\"12345::\": field has more than four hexadecimal digits"},
      {"http://[1:2:3:4:5:6:7:8:9]",
       "ERR: parse \"http://[1:2:3:4:5:6:7:8:9]\": invalid host: IPv6 address "
       "\"1:2:3:4:5:6:7:8:9\": too many fields"},
      {"http://[1:2:3:4::5:6:7:8]",
       "ERR: parse \"http://[1:2:3:4::5:6:7:8]\": invalid host: IPv6 address "
       "\"1:2:3:4::5:6:7:8\": the :: must stand for at least one field"},
      {"http://[::1:]",
       "ERR: parse \"http://[::1:]\": invalid host: IPv6 address \"::1:\": "
       "trailing colon"},
      {"http://[::1.2.3]",
       "ERR: parse \"http://[::1.2.3]\": invalid host: IPv6 address "
       "\"::1.2.3\": invalid IPv4 part"},
      {"http://[fe80::1%25]",
       "ERR: parse \"http://[fe80::1%25]\": invalid host: IPv6 address "
       "\"fe80::1%\": empty zone"},
      {"http://[fe80::1%en0]",
       "ERR: parse \"http://[fe80::1%en0]\": invalid URL escape \"%en\""},
      {"http://[fe80::1%25%0a]",
       "ERR: parse \"http://[fe80::1%25%0a]\": invalid URL escape \"%0a\""},
      {"http://[::1 ]",
       "ERR: parse \"http://[::1 ]\": invalid character \" \" in host name"},
      // A zone is read, then refused: it names an interface of this board.
      {"http://[fe80::1%25eth0]:8080",
       "ERR: IPv6 zone \"eth0\" is not supported: use an address that needs "
       "no zone"},
      {"http://[fe80::1%25en%200]",
       "ERR: IPv6 zone \"en 0\" is not supported: use an address that needs "
       "no zone"},
      // h: a bracket elsewhere in the host.
      {"http://a[::1]", "ERR: parse \"http://a[::1]\": invalid IP-literal"},
      {"http://a[b:x", "ERR: parse \"http://a[b:x\": invalid IP-literal"},
      // i: the port.
      {"http://10.0.0.5:80:80",
       "ERR: parse \"http://10.0.0.5:80:80\": invalid port \":80:80\" after "
       "host"},
      {"http://::1",
       "ERR: parse \"http://::1\": invalid port \"::1\" after host"},
      {"http://h:8o",
       "ERR: parse \"http://h:8o\": invalid port \":8o\" after host"},
      {"http://h:-1",
       "ERR: parse \"http://h:-1\": invalid port \":-1\" after host"},
      {"http://h:1:2#%zz",
       "ERR: parse \"http://h:1:2\": invalid port \":1:2\" after host"},
      // Ports no connection can use.
      {"http://h:0", "ERR: port 0 is out of range: it must be 1 to 65535"},
      {"http://h:000", "ERR: port 000 is out of range: it must be 1 to 65535"},
      {"http://h:65536",
       "ERR: port 65536 is out of range: it must be 1 to 65535"},
      {"http://[::1]:99999",
       "ERR: port 99999 is out of range: it must be 1 to 65535"},
      {"http://h:184467440737095516160",
       "ERR: port 184467440737095516160 is out of range: it must be 1 to "
       "65535"},
      {"http://:0", "ERR: port 0 is out of range: it must be 1 to 65535"},
      // j: escapes.
      {"http://h%41", "ERR: parse \"http://h%41\": invalid URL escape \"%41\""},
      {"http://h%2", "ERR: parse \"http://h%2\": invalid URL escape \"%2\""},
      {"http://h%", "ERR: parse \"http://h%\": invalid URL escape \"%\""},
      {"http://h%zz1",
       "ERR: parse \"http://h%zz1\": invalid URL escape \"%zz\""},
      {"http://h/%zz",
       "ERR: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/a%g",
       "ERR: parse \"http://h/a%g\": invalid URL escape \"%g\""},
      // a: the fragment is read last, and its fault shows the whole text.
      {"http://h/x#%zz",
       "ERR: parse \"http://h/x#%zz\": invalid URL escape \"%zz\""},
      {"http://h#a%", "ERR: parse \"http://h#a%\": invalid URL escape \"%\""},
      {"http://h/%zz#%zz",
       "ERR: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      // k: characters no host may hold.
      {"http://h h",
       "ERR: parse \"http://h h\": invalid character \" \" in host name"},
      {"http://h{",
       "ERR: parse \"http://h{\": invalid character \"{\" in host name"},
      {"http://h\\x",
       "ERR: parse \"http://h\\\\x\": invalid character \"\\\\\" in host name"},
      {"http://h|x",
       "ERR: parse \"http://h|x\": invalid character \"|\" in host name"},
      {"http://h^",
       "ERR: parse \"http://h^\": invalid character \"^\" in host name"},
      {"http://a b%zz",
       "ERR: parse \"http://a b%zz\": invalid character \" \" in host name"},
      {"http://%zz b",
       "ERR: parse \"http://%zz b\": invalid URL escape \"%zz\""},
      // Quoting of the text inside the error.
      {"http://\xC3\xA4:1:2",
       "ERR: parse \"http://\xC3\xA4:1:2\": invalid port \":1:2\" after host"},
      {"http://\xE2\x80\x8B:1:2",
       "ERR: parse \"http://\\u200b:1:2\": invalid port \":1:2\" after host"},
      {"http://\xFF:1:2",
       "ERR: parse \"http://\\xff:1:2\": invalid port \":1:2\" after host"},
      {"http://\"q\":1:2",
       "ERR: parse \"http://\\\"q\\\":1:2\": invalid port \":1:2\" after host"},
      {"http://h#%\x01",
       "ERR: parse \"http://h#%\\x01\": invalid URL escape \"%\\x01\""},
      {"http://h:1:\xF0\x9F\x98\x80",
       "ERR: parse \"http://h:1:\xF0\x9F\x98\x80\": invalid port "
       "\":1:\xF0\x9F\x98\x80\" after host"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.out) << "input: " << c.in;
  }
}

TEST(ApiUrlTextsTest, WhatValidateSaysOfAnAddress) {
  // The problem for an address NormalizeBaseUrl refuses.
  struct {
    std::string in, problem;
  } problems[] = {
      {"10.0.0.5:8443", "api_url needs a scheme, e.g. https://10.0.0.5:8443"},
      {" localhost:8080/api ",
       "api_url needs a scheme, e.g. https://localhost:8080"},
      {"10.0.0.5", "api_url needs a scheme, e.g. https://10.0.0.5"},
      {"[::1]:18090", "api_url needs a scheme, e.g. https://[::1]:18090"},
      // No good with a scheme either: the example is the fixed one.
      {"10.0.0.5:99999", "api_url needs a scheme, e.g. https://10.0.0.5:8443"},
      // A scheme is there: the reason stays the normaliser's.
      {"ftp://10.0.0.5", "api_url is invalid: scheme must be http or https"},
      {"http:10.0.0.5", "api_url is invalid: host is missing"},
      {"http://10.0.0.5:80:80",
       "api_url is invalid: parse \"http://10.0.0.5:80:80\": invalid port "
       "\":80:80\" after host"},
      {"https://h:70000",
       "api_url is invalid: port 70000 is out of range: it must be 1 to "
       "65535"},
  };
  for (const auto& p : problems) {
    Result<std::string> normalized = NormalizeBaseUrl(p.in);
    ASSERT_FALSE(normalized.ok()) << p.in;
    EXPECT_EQ(ApiUrlProblem(p.in, normalized.error()), p.problem) << p.in;
  }

  // What normalising drops that the operator may have meant.
  struct {
    std::string in;
    std::vector<std::string> ignored;
  } dropped[] = {
      {"https://10.0.0.5:8443", {}},
      {"https://10.0.0.5:8443/", {}},
      {"http://[::1]:18090/some/path", {"path \"/some/path\""}},
      {"https://u:secret@h/x/?a=1#top",
       {"user information", "path \"/x/\"", "query \"a=1\"",
        "fragment \"top\""}},
      {"https://h?", {}},
      {"http://h:1:2/x", {}},
  };
  for (const auto& d : dropped) {
    EXPECT_EQ(IgnoredApiUrlParts(d.in), d.ignored) << d.in;
  }
}

TEST(NormalizeConfigTest, ReplacesTheAddressOrKeepsTheRecord) {
  Config cfg{" key ", "  HTTPS://10.0.0.5:8443/base/  ", " /p ", "/j", ""};
  ASSERT_TRUE(NormalizeConfig(&cfg).ok()) << "should succeed";
  EXPECT_EQ(cfg, (Config{" key ", "https://10.0.0.5:8443", " /p ", "/j", ""}));

  // The two fixed failure lines.
  struct {
    std::string in, err;
  } failures[] = {
      {"192.168.1.10:8080",
       "api_url is invalid: parse \"192.168.1.10:8080\": first path segment in "
       "URL cannot contain colon"},
      {"http://10.0.0.5:80:80",
       "api_url is invalid: parse \"http://10.0.0.5:80:80\": invalid port "
       "\":80:80\" after host"},
      {"", "api_url is invalid: scheme must be http or https"},
      {"http:10.0.0.5", "api_url is invalid: host is missing"},
  };
  for (const auto& f : failures) {
    Config bad{"k", f.in, "p", "j", "q"};
    Error err = NormalizeConfig(&bad);
    EXPECT_EQ(err.text(), f.err);
    EXPECT_EQ(bad, (Config{"k", f.in, "p", "j", "q"}));  // unchanged
    // The cause stays attached.
    EXPECT_EQ("api_url is invalid: " + err.cause().text(), f.err);
  }
}

}  // namespace
}  // namespace vorn
