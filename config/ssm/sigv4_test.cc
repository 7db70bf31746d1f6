/*
 * Holds the signer to known answers, from the derived key up to the finished header. The table
 * test runs Sign on whole requests and compares its intermediate texts as well as the signature,
 * so a break can be traced to the step that caused it. The tests after it cover the header layout,
 * canonical forms that the table leaves out, and the time stamp.
 */
#include "config/ssm/sigv4.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

// The example key pair of the published signing documents and test suite.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// The stamp has to equal the X-Amz-Date header of the requests signed with it, because Sign takes
// the time from the scope and does not look for it in the headers.
const SigningScope kSuiteScope{"20150830T123600Z", "us-east-1", "service"};
// What Sha256Hex gives for no input, as SigningKeyTest checks. The canonical text of a request
// without a payload ends with it.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The two derivations differ in the date alone, which shows that the day enters the key.
// SigningKey returns raw bytes, hence HexEncode.
TEST(SigningKeyTest, PublishedDerivations) {
  EXPECT_EQ(HexEncode(SigningKey(kExample.secret_access_key, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_EQ(HexEncode(SigningKey(kExample.secret_access_key, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
}

// Cases of the published test suite ("get-vanilla", "post-vanilla") and the
// documented ListUsers example; the others were computed independently with
// another implementation of the algorithm.
TEST(SignTest, KnownVectors) {
  // A request with the three texts expected from Sign, in the order in which it makes them: the
  // hash of the first closes the second, and the signature is computed over the second.
  struct Case {
    std::string name;
    SigningRequest request;
    SigningScope scope;
    Credentials credentials;
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
  };
  // The payload of a SigningRequest is a view, so the body needs a named string that outlives the
  // table. Its exact bytes count: other spacing or key order would change the hash and with it the
  // signature.
  const std::string kSsmBody =
      R"({"NextToken":"tok/1+2=","Path":"/zr/prod/","WithDecryption":true})";
  // The cases build on the plain GET: post-vanilla has an empty path that is signed as a slash,
  // iam-list-users a query and a third header, query-order parameters to sort, and
  // header-value-trim blanks that are folded even between quotes. The last one has a payload and a
  // session token, and lists X-Amz-Target first but expects it last, as the names are sorted.
  const Case cases[] = {
      {"get-vanilla",
       {"GET",
        "/",
        "",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       kSuiteScope,
       kExample,
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           kEmptyHash,
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST",
        "",
        "",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       kSuiteScope,
       kExample,
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           kEmptyHash,
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"iam-list-users",
       {"GET",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       {"20150830T123600Z", "us-east-1", "iam"},
       kExample,
       "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
       "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
       "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "content-type;host;x-amz-date\n" +
           kEmptyHash,
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"query-order",
       {"GET",
        "/",
        "Param2=value2&Param1=value1",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       kSuiteScope,
       kExample,
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           kEmptyHash,
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"header-value-trim",
       {"GET",
        "/",
        "",
        {{"Host", "example.amazonaws.com"},
         {"My-Header1", "  value1  with   spaces "},
         {"my-header2", "\"a   b\""},
         {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       kSuiteScope,
       kExample,
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1 with spaces\n"
       "my-header2:\"a b\"\nx-amz-date:20150830T123600Z\n\n"
       "host;my-header1;my-header2;x-amz-date\n" +
           kEmptyHash,
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "454287507263c595381ee0d90f768105d27e319375df238eb6b6ee5da410d6ad",
       "49e0100d57191b7bcd7c10deb7294ad7766058c2cf7b382175aa9910f334f694"},
      {"ssm-json-with-session-token",
       {"POST",
        "/",
        "",
        {{"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
         {"Content-Type", "application/x-amz-json-1.1"},
         {"Host", "ssm.eu-west-1.amazonaws.com"},
         {"X-Amz-Date", "20240229T235959Z"},
         {"X-Amz-Security-Token", "FQoGZXIvYXdzEXAMPLETOKEN//+="}},
        kSsmBody},
       {"20240229T235959Z", "eu-west-1", "ssm"},
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "FQoGZXIvYXdzEXAMPLETOKEN//+="},
       "POST\n/\n\ncontent-type:application/x-amz-json-1.1\nhost:ssm.eu-west-1.amazonaws.com\n"
       "x-amz-date:20240229T235959Z\nx-amz-security-token:FQoGZXIvYXdzEXAMPLETOKEN//+=\n"
       "x-amz-target:AmazonSSM.GetParametersByPath\n\n"
       "content-type;host;x-amz-date;x-amz-security-token;x-amz-target\n"
       "b2371491a42b834f9ef1566bcf2b400d4a690058da90e109ce6e31405794681a",
       "AWS4-HMAC-SHA256\n20240229T235959Z\n20240229/eu-west-1/ssm/aws4_request\n"
       "45d33896d755f7e3ae28dc5f093e36981a9df9cd79ab1e5c9510bfa8a52ae732",
       "7c90e561a7cce976892de1ae46b19acfbd042c90a5c65afebe51bb590158f970"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureParts parts = Sign(c.request, c.credentials, c.scope);
    // EXPECT and not ASSERT, so that all three comparisons report. The first to fail marks the
    // faulty step, because the later texts depend on it.
    EXPECT_EQ(parts.canonical_request, c.canonical_request);
    EXPECT_EQ(parts.string_to_sign, c.string_to_sign);
    EXPECT_EQ(parts.signature, c.signature);
  }
}

TEST(SignTest, AuthorizationHeaderForm) {
  // The same request as get-vanilla, so its signature is known already and what remains to check
  // is the layout of the header.
  SigningRequest get{
      "GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""};
  EXPECT_EQ(Sign(get, kExample, kSuiteScope).authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SignTest, CanonicalFormsOfPathQueryAndRepeatedHeaders) {
  // The query packs several cases: keys out of order, a repeated key whose values need sorting
  // too, a lower-case escape, a key without a value, and a plus sign, which is written as %2B and
  // not taken for a blank.
  SigningRequest r{"GET",
                   "/a b/%7Ex",
                   "b=2&a=%7e&c&a=1+1",
                   {{"Host", "h"}, {"X-A", "one"}, {"x-a", " two "}},
                   ""};
  SignatureParts parts = Sign(r, kExample, kSuiteScope);
  // The path is encoded once more as sent (so "%" becomes "%25"); query
  // keys and values are decoded, encoded strictly and sorted.
  EXPECT_EQ(parts.canonical_request.substr(0, parts.canonical_request.find("\nh")),
            "GET\n/a%20b/%257Ex\na=1%2B1&a=~&b=2&c=");
  // Both spellings of the name fall under x-a, and their values are joined in the order given,
  // with the blanks around the second trimmed.
  EXPECT_NE(parts.canonical_request.find("\nx-a:one,two\n"), std::string::npos);
  EXPECT_EQ(parts.signed_headers, "host;x-a");
}

TEST(SignTest, AmzDate) {
  // The first time is the stamp of kSuiteScope; the second shows that the fields are padded with
  // zeros.
  EXPECT_EQ(AmzDate(1440938160), "20150830T123600Z");
  EXPECT_EQ(AmzDate(0), "19700101T000000Z");
}

}  // namespace
}  // namespace config::ssm
