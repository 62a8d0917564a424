/*
 * Turns configuration text into a tree of directives, and quotes single words so that they read
 * back unchanged. ParseSyntax checks the whole text first, then has the Lexer cut it into tokens
 * and the Parser build nested directives from them by recursive descent. Line ends are tokens too,
 * because a line end closes a directive and braces are tied to their lines. The first error stops
 * the work and comes back as a message, with a line number once lexing has begun.
 */
#include "common/front/syntax.hpp"

#include <optional>

namespace common::front {

namespace {

struct Token {
  // Open and Close come only from bare braces; a quoted "{" is a Word, so it can serve as an
  // argument.
  enum class Kind { Word, Open, Close, End } kind;  // End: end of a line
  std::string text;
  int line;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string At(int line, std::string_view what) { return "line " + std::to_string(line) + ": " + std::string(what); }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<std::vector<Token>, std::string> Run() {
    std::vector<Token> out;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (IsBlank(c)) {
        ++pos_;
      } else if (c == '\n') {
        out.push_back({Token::Kind::End, {}, line_});
        ++line_;
        // The newline that ends a comment is left for the branch above, so the line still gets its
        // End token and is counted.
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '"') {
        auto word = Quoted();
        if (!word) return std::unexpected(word.error());
        out.push_back({Token::Kind::Word, std::move(*word), line_});
      } else {
        std::size_t start = pos_;
        // Only a blank or a newline ends a bare word, so a#b and a{ are each one word: '#' starts
        // a comment and a brace counts as one only where a token begins.
        while (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '\n') {
          if (text_[pos_] == '"') return std::unexpected(At(line_, "quote inside a word"));
          ++pos_;
        }
        std::string_view word = text_.substr(start, pos_ - start);
        if (word == "{") {
          out.push_back({Token::Kind::Open, {}, line_});
        } else if (word == "}") {
          out.push_back({Token::Kind::Close, {}, line_});
        } else {
          out.push_back({Token::Kind::Word, std::string(word), line_});
        }
      }
    }
    // Closes a last line without a newline. The Parser relies on this End being the final token:
    // it looks one token ahead without a bounds check after a word or a brace.
    out.push_back({Token::Kind::End, {}, line_});
    return out;
  }

 private:
  // Reads from the opening quote to the closing one and returns the text with its escapes
  // resolved. Empty quotes give an empty word.
  std::expected<std::string, std::string> Quoted() {
    int startLine = line_;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        // A closing quote has to end the word, so "a"b is refused instead of being read as two
        // words or joined into one.
        if (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '\n') {
          return std::unexpected(At(line_, "text right after a closing quote"));
        }
        return out;
      }
      if (c == '\n') return std::unexpected(At(startLine, "line break inside quotes (write \\n)"));
      if (c == '\\') {
        // A backslash as the very last character leaves the loop and is reported as unterminated
        // quotes.
        if (pos_ >= text_.size()) break;
        char e = text_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          default: return std::unexpected(At(line_, std::string("unknown escape \\") + e));
        }
        // The breaks above leave only the switch; this keeps the backslash itself out of the word.
        continue;
      }
      out.push_back(c);
    }
    return std::unexpected(At(startLine, "unterminated quotes"));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::expected<std::vector<Directive>, std::string> File() {
    auto list = List(0);
    if (!list) return list;
    // List stops at a brace it did not open, and at the top level no caller is waiting for it.
    if (pos_ < tokens_.size() && tokens_[pos_].kind == Token::Kind::Close) {
      return std::unexpected(At(tokens_[pos_].line, "unexpected '}'"));
    }
    return list;
  }

 private:
  // Directives until a closing brace (left for the caller) or the end.
  std::expected<std::vector<Directive>, std::string> List(int depth) {
    std::vector<Directive> out;
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_];
      // Blank and comment lines, and the end of each finished directive, show up here as a lone
      // End.
      if (t.kind == Token::Kind::End) {
        ++pos_;
        continue;
      }
      if (t.kind == Token::Kind::Close) return out;
      if (t.kind == Token::Kind::Open) return std::unexpected(At(t.line, "'{' without a directive"));
      Directive d;
      d.name = t.text;
      d.line = t.line;
      ++pos_;
      while (tokens_[pos_].kind == Token::Kind::Word) d.args.push_back(tokens_[pos_++].text);
      if (tokens_[pos_].kind == Token::Kind::Open) {
        int line = tokens_[pos_].line;
        ++pos_;
        if (tokens_[pos_].kind != Token::Kind::End) return std::unexpected(At(line, "'{' must end its line"));
        // The top level is depth 0, so the deepest list runs at kMaxNesting - 1. This bounds the
        // recursion whatever the input.
        if (depth + 1 >= kMaxNesting) return std::unexpected(At(line, "blocks nested too deep"));
        auto inner = List(depth + 1);
        if (!inner) return inner;
        // The inner list also returns when the tokens run out; the error then names the line of
        // the opening brace.
        if (pos_ >= tokens_.size() || tokens_[pos_].kind != Token::Kind::Close) {
          return std::unexpected(At(line, "block not closed"));
        }
        int closeLine = tokens_[pos_].line;
        ++pos_;
        if (tokens_[pos_].kind != Token::Kind::End) {
          return std::unexpected(At(closeLine, "'}' must stand alone on its line"));
        }
        d.hasBlock = true;
        d.block = std::move(*inner);
      } else if (tokens_[pos_].kind == Token::Kind::Close) {
        return std::unexpected(At(tokens_[pos_].line, "'}' must stand alone on its line"));
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  // Only a reference: the token vector has to outlive the Parser. The directives copy their text
  // and do not depend on it.
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::vector<Directive>, std::string> ParseSyntax(std::string_view text) {
  if (text.size() > kMaxConfigSize) return std::unexpected("configuration larger than 1 MiB");
  if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte in the configuration");
  auto tokens = Lexer(text).Run();
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(*tokens).File();
}

// The inverse of the Lexer for one word: a plain word stays bare, anything the Lexer would split,
// skip or take as a brace gets quotes. For example, a b becomes "a b", and an empty word becomes
// "".
std::string QuoteWord(std::string_view word) {
  // A '#' matters only in front, since the Lexer takes it as plain text further inside a word.
  bool bare = !word.empty() && word != "{" && word != "}" && word.front() != '#';
  for (char c : word) {
    if (IsBlank(c) || c == '\n' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) bare = false;
  }
  if (bare) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace common::front
