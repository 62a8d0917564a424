/*
 * Checks MultipartBoundary on Content-Type strings and ParseMultipart on whole bodies built in
 * memory. Bodies are put together from Part, which writes no closing delimiter, so a test that
 * wants a complete body appends "--b--" (or its own boundary) itself. The success cases read the
 * Form back through its lookups. The table of refused bodies compares both status and message, so
 * changing an error text in the parser breaks it.
 */
#include "common/http/multipart.hpp"

#include <gtest/gtest.h>

namespace common::http {
namespace {

// Writes one part: delimiter line, headers, blank line, content. The final CRLF belongs to the
// delimiter that must follow, not to the content, so the parser has to strip it from the value.
std::string Part(std::string_view boundary, std::string_view disposition, std::string_view content,
                 std::string_view extraHeader = {}) {
  std::string out =
      "--" + std::string(boundary) + "\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  // An extra header has to come before the blank line, or it would be read as content.
  if (!extraHeader.empty()) out += std::string(extraHeader) + "\r\n";
  out += "\r\n" + std::string(content) + "\r\n";
  return out;
}

TEST(MultipartBoundary, ReadsTheParameter) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value(), "abc");
  // The media type matches in any case, other parameters are passed over, and the quotes go while
  // the space and colon inside them stay.
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"").value(), "a b:c");
  EXPECT_EQ(MultipartBoundary("application/json").error().message,
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(MultipartBoundary("").error().message, "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(MultipartBoundary("multipart/form-data").error().message,
            "no multipart boundary param in Content-Type");
  // A boundary that is present but empty is an error too, not an empty result.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=").error().status, 400);
}

TEST(ParseMultipart, FieldsAndFilesInOrder) {
  // The binary file needs an explicit length of 10 because it starts with a NUL. It also contains
  // "--XyZ" in mid-line, which must not end the part: a delimiter counts only at the start of a
  // line.
  std::string body = "preamble to ignore\r\n" + Part("XyZ", "form-data; name=\"title\"", "hello") +
                     Part("XyZ", "form-data; name=\"file\"; filename=\"dir/fw.bin\"",
                          std::string("\0\x01--XyZ no", 10), "Content-Type: application/octet-stream") +
                     Part("XyZ", "form-data; name=\"title\"", "") +
                     Part("XyZ", "form-data; name=\"empty\"", "") +
                     Part("XyZ", "form-data; name=\"file\"; filename=\"b.txt\"", "second") +
                     Part("XyZ", "form-data", "no name: skipped") + "--XyZ--\r\nepilogue";
  auto form = ParseMultipart(body, "XyZ");
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->Value("title"), "hello");
  // A repeated name keeps each value in body order, the empty one included.
  EXPECT_EQ(form->Values("title"), (std::vector<std::string_view>{"hello", ""}));
  // An empty value and a missing field must stay distinguishable: "" against nullopt.
  EXPECT_EQ(form->Value("empty"), "");
  EXPECT_EQ(form->Value("missing"), std::nullopt);
  // Two "title" fields and "empty" make three; the nameless part and the two files are not
  // counted.
  ASSERT_EQ(form->fields().size(), 3u);
  const FileHeader* file = form->FirstFile("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "fw.bin");
  EXPECT_EQ(file->content, std::string_view("\0\x01--XyZ no", 10));
  EXPECT_EQ(file->size(), 10u);
  EXPECT_EQ(file->header.Get("content-type"), "application/octet-stream");
  auto files = form->Files("file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]->filename, "b.txt");
  EXPECT_EQ(files[1]->content, "second");
  // Text fields and files are looked up separately, so a text field's name finds no file.
  EXPECT_EQ(form->FirstFile("title"), nullptr);
}

TEST(ParseMultipart, ContentIsAViewIntoTheBody) {
  std::string body = Part("b", "form-data; name=\"f\"; filename=\"x\"", "data") + "--b--";
  auto form = ParseMultipart(body, "b");
  ASSERT_TRUE(form);
  // The content must start inside the body's own buffer, which shows that nothing was copied and
  // why the body has to outlive the form.
  const char* data = form->FirstFile("f")->content.data();
  EXPECT_GE(data, body.data());
  EXPECT_LT(data, body.data() + body.size());
}

TEST(ParseMultipart, AcceptsBareLineFeedsAndPadding) {
  // Covers spaces after the boundary, lines ending in a lone LF and an unquoted name; the closing
  // delimiter also needs no line break after it.
  std::string body = "--b  \nContent-Disposition: form-data; name=a\n\nvalue\r\n--b--";
  auto form = ParseMultipart(body, "b");
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->Value("a"), "value");
}

TEST(ParseMultipart, RefusesMalformedOrOversizedBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t limit;
    int status;
    std::string message;
  };
  std::string manyParts;
  // The <= makes kMultipartMaxParts + 1 parts, one more than allowed.
  for (std::size_t i = 0; i <= kMultipartMaxParts; ++i) manyParts += Part("b", "form-data; name=\"x\"", "1");
  manyParts += "--b--";
  // Malformed bodies answer 400 and exceeded limits 413. "--bjunk" is no delimiter, so that body
  // simply never ends. The "too large" case passes a limit of 50 against 100 bytes of content, and
  // the header case goes over its limit by the bytes of "X: " alone.
  const Case cases[] = {
      {"no boundary", "just text", kMultipartMemoryLimit, 400, "multipart: boundary not found"},
      {"no end", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end",
       kMultipartMemoryLimit, 400, "multipart: unexpected end of body"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--", kMultipartMemoryLimit, 400,
       "multipart: malformed part header"},
      {"headers never end", "--b\r\nA: b", kMultipartMemoryLimit, 400,
       "multipart: unexpected end of part headers"},
      {"junk after boundary", "--b\r\n\r\nx\r\n--bjunk", kMultipartMemoryLimit, 400,
       "multipart: unexpected end of body"},
      {"too large", Part("b", "form-data; name=\"a\"", std::string(100, 'x')) + "--b--", 50, 413,
       "multipart: message too large"},
      {"too many parts", manyParts, kMultipartMemoryLimit, 413, "multipart: too many parts"},
      {"huge part header", "--b\r\nX: " + std::string(kMultipartMaxPartHeader, 'h') + "\r\n\r\nx\r\n--b--",
       kMultipartMemoryLimit, 413, "multipart: part headers too large"},
  };
  for (const auto& c : cases) {
    auto form = ParseMultipart(c.body, "b", c.limit);
    // Stops at the first wrongly accepted body, since error() may not be read from a result that
    // holds a form.
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(form.error().status, c.status) << c.name;
    EXPECT_EQ(form.error().message, c.message) << c.name;
  }
}

TEST(ParseMultipart, RefusesBadBoundaries) {
  EXPECT_FALSE(ParseMultipart("--\r\n", ""));
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the first length refused.
  EXPECT_FALSE(ParseMultipart("x", std::string(71, 'b')));
}

}  // namespace
}  // namespace common::http
