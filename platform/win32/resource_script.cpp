// The resource script reader: a line-aware tokenizer, a small preprocessor
// for #define, #include and conditionals, and a parser for the statements
// the header lists.

#include "platform/sim/resource_script.h"

#include <commctrl.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace sim::ui {
namespace {

// A name a script may use without defining it, with its value.
struct Symbol {
  const char* name;
  int64_t value;
};

// Turns a header constant into an entry: its spelling becomes the name and its value is widened to
// 64 bits.
#define RC_SYMBOL(name) {#name, static_cast<int64_t>(name)}
// These built-in names are searched in order by ResourceSymbol. IDC_STATIC is the one entry given
// a value directly, -1.
const Symbol kSymbols[] = {
    RC_SYMBOL(WS_OVERLAPPED), RC_SYMBOL(WS_POPUP), RC_SYMBOL(WS_CHILD), RC_SYMBOL(WS_MINIMIZE),
    RC_SYMBOL(WS_VISIBLE), RC_SYMBOL(WS_DISABLED), RC_SYMBOL(WS_CLIPSIBLINGS), RC_SYMBOL(WS_CLIPCHILDREN),
    RC_SYMBOL(WS_MAXIMIZE), RC_SYMBOL(WS_CAPTION), RC_SYMBOL(WS_BORDER), RC_SYMBOL(WS_DLGFRAME),
    RC_SYMBOL(WS_VSCROLL), RC_SYMBOL(WS_HSCROLL), RC_SYMBOL(WS_SYSMENU), RC_SYMBOL(WS_THICKFRAME),
    RC_SYMBOL(WS_GROUP), RC_SYMBOL(WS_TABSTOP), RC_SYMBOL(WS_MINIMIZEBOX), RC_SYMBOL(WS_MAXIMIZEBOX),
    RC_SYMBOL(WS_EX_DLGMODALFRAME), RC_SYMBOL(WS_EX_NOPARENTNOTIFY), RC_SYMBOL(WS_EX_TOPMOST),
    RC_SYMBOL(WS_EX_TRANSPARENT), RC_SYMBOL(WS_EX_WINDOWEDGE), RC_SYMBOL(WS_EX_CLIENTEDGE),
    RC_SYMBOL(WS_EX_STATICEDGE), RC_SYMBOL(WS_EX_APPWINDOW),
    RC_SYMBOL(DS_ABSALIGN), RC_SYMBOL(DS_SYSMODAL), RC_SYMBOL(DS_3DLOOK), RC_SYMBOL(DS_FIXEDSYS),
    RC_SYMBOL(DS_NOFAILCREATE), RC_SYMBOL(DS_LOCALEDIT), RC_SYMBOL(DS_SETFONT), RC_SYMBOL(DS_MODALFRAME),
    RC_SYMBOL(DS_NOIDLEMSG), RC_SYMBOL(DS_SETFOREGROUND), RC_SYMBOL(DS_CONTROL), RC_SYMBOL(DS_CENTER),
    RC_SYMBOL(DS_CENTERMOUSE), RC_SYMBOL(DS_CONTEXTHELP), RC_SYMBOL(DS_SHELLFONT),
    RC_SYMBOL(BS_PUSHBUTTON), RC_SYMBOL(BS_DEFPUSHBUTTON), RC_SYMBOL(BS_CHECKBOX), RC_SYMBOL(BS_AUTOCHECKBOX),
    RC_SYMBOL(BS_RADIOBUTTON), RC_SYMBOL(BS_3STATE), RC_SYMBOL(BS_AUTO3STATE), RC_SYMBOL(BS_GROUPBOX),
    RC_SYMBOL(BS_AUTORADIOBUTTON), RC_SYMBOL(BS_LEFTTEXT), RC_SYMBOL(BS_LEFT), RC_SYMBOL(BS_RIGHT),
    RC_SYMBOL(BS_CENTER), RC_SYMBOL(BS_TOP), RC_SYMBOL(BS_BOTTOM), RC_SYMBOL(BS_VCENTER),
    RC_SYMBOL(BS_MULTILINE), RC_SYMBOL(BS_NOTIFY), RC_SYMBOL(BS_FLAT),
    RC_SYMBOL(SS_LEFT), RC_SYMBOL(SS_CENTER), RC_SYMBOL(SS_RIGHT), RC_SYMBOL(SS_ICON), RC_SYMBOL(SS_BLACKRECT),
    RC_SYMBOL(SS_GRAYRECT), RC_SYMBOL(SS_WHITERECT), RC_SYMBOL(SS_BLACKFRAME), RC_SYMBOL(SS_SIMPLE),
    RC_SYMBOL(SS_LEFTNOWORDWRAP), RC_SYMBOL(SS_ETCHEDHORZ), RC_SYMBOL(SS_ETCHEDVERT),
    RC_SYMBOL(SS_ETCHEDFRAME), RC_SYMBOL(SS_NOPREFIX), RC_SYMBOL(SS_NOTIFY), RC_SYMBOL(SS_CENTERIMAGE),
    RC_SYMBOL(SS_SUNKEN),
    RC_SYMBOL(CBS_SIMPLE), RC_SYMBOL(CBS_DROPDOWN), RC_SYMBOL(CBS_DROPDOWNLIST), RC_SYMBOL(CBS_AUTOHSCROLL),
    RC_SYMBOL(CBS_SORT), RC_SYMBOL(CBS_HASSTRINGS), RC_SYMBOL(CBS_NOINTEGRALHEIGHT),
    RC_SYMBOL(TBS_AUTOTICKS), RC_SYMBOL(TBS_VERT), RC_SYMBOL(TBS_HORZ), RC_SYMBOL(TBS_TOP),
    RC_SYMBOL(TBS_BOTTOM), RC_SYMBOL(TBS_LEFT), RC_SYMBOL(TBS_RIGHT), RC_SYMBOL(TBS_BOTH),
    RC_SYMBOL(TBS_NOTICKS), RC_SYMBOL(TBS_ENABLESELRANGE), RC_SYMBOL(TBS_FIXEDLENGTH), RC_SYMBOL(TBS_NOTHUMB),
    RC_SYMBOL(TBS_TOOLTIPS),
    RC_SYMBOL(IDOK), RC_SYMBOL(IDCANCEL), RC_SYMBOL(IDABORT), RC_SYMBOL(IDRETRY), RC_SYMBOL(IDIGNORE),
    RC_SYMBOL(IDYES), RC_SYMBOL(IDNO), RC_SYMBOL(IDCLOSE), RC_SYMBOL(IDHELP), {"IDC_STATIC", -1},
    RC_SYMBOL(LANG_NEUTRAL), RC_SYMBOL(LANG_GERMAN), RC_SYMBOL(LANG_ENGLISH), RC_SYMBOL(LANG_SPANISH),
    RC_SYMBOL(LANG_FRENCH), RC_SYMBOL(LANG_ITALIAN), RC_SYMBOL(LANG_JAPANESE), RC_SYMBOL(LANG_DUTCH),
    RC_SYMBOL(LANG_PORTUGUESE), RC_SYMBOL(SUBLANG_NEUTRAL), RC_SYMBOL(SUBLANG_DEFAULT),
    RC_SYMBOL(SUBLANG_ENGLISH_US), RC_SYMBOL(SUBLANG_GERMAN), RC_SYMBOL(SUBLANG_FRENCH), RC_SYMBOL(SUBLANG_ITALIAN),
    RC_SYMBOL(SUBLANG_DUTCH), RC_SYMBOL(SUBLANG_SPANISH_MODERN), RC_SYMBOL(SUBLANG_JAPANESE_JAPAN),
    RC_SYMBOL(SUBLANG_PORTUGUESE_BRAZILIAN), RC_SYMBOL(SUBLANG_PORTUGUESE),
};
#undef RC_SYMBOL

// Begin and EndBlock cover both the BEGIN/END keywords and braces, so the parser treats the two
// spellings the same.
enum class Tok { End, Number, Name, String, Comma, Pipe, Plus, Minus, LParen, RParen, Begin, EndBlock };

// Only the field for the token's kind is filled. `string` holds a string literal already decoded
// to UTF-16, and `line` is the source line used in error messages.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // names
  std::u16string string;
  int64_t number = 0;
  int line = 0;
};

// Thrown by the lexer, the parser and the preprocessor, and caught by ParseResourceScript or, for
// #define bodies, by Evaluate.
struct ParseError {
  int line;
  std::string what;
};

// Decodes one UTF-8 sequence starting at bytes[i] and leaves i on its last byte, since the caller
// steps past it. For C3 A9, the lead mask 0x1F keeps 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
void AppendUtf8(std::u16string& out, const std::string& bytes, size_t& i) {
  auto c = static_cast<unsigned char>(bytes[i]);
  uint32_t cp = c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra > 0) cp = c & (0x3F >> extra);
  // A sequence cut short by the end of the text keeps the bits read so far.
  for (int k = 0; k < extra && i + 1 < bytes.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[++i]) & 0x3F);
  // Code points above the BMP become a surrogate pair: U+1F600 gives 0xD83D then 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Keywords are compared after uppercasing, so `begin` and `Dialog` are read as keywords too.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Turns the preprocessed text into tokens, each with its line.
class Lexer {
 public:
  // The lines are held by reference and must outlive Run; Define builds them just before calling
  // it.
  explicit Lexer(const std::vector<std::pair<int, std::string>>& lines) : lines_(lines) {}

  // Always ends with one End token carrying the last line number. The parser relies on that token
  // as the place it stops, and on its line for errors at the end of the text.
  std::vector<Token> Run() {
    std::vector<Token> out;
    for (const auto& [line, text] : lines_) Scan(line, text, out);
    Token end;
    end.line = lines_.empty() ? 1 : lines_.back().first;
    out.push_back(end);
    return out;
  }

 private:
  // inComment_ carries over from line to line, so a block comment can span lines.
  void Scan(int line, const std::string& s, std::vector<Token>& out) {
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (inComment_) {
        size_t close = s.find("*/", i);
        // The comment runs past this line, and the next Scan goes on looking for its close.
        if (close == std::string::npos) return;
        inComment_ = false;
        i = close + 2;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
      // A line comment drops the rest of the line.
      if (s.compare(i, 2, "//") == 0) return;
      if (s.compare(i, 2, "/*") == 0) { inComment_ = true; i += 2; continue; }
      Token t;
      t.line = line;
      // An L or l prefix before a quote is skipped, so wide string literals read the same as plain
      // ones.
      if ((c == 'L' || c == 'l') && i + 1 < s.size() && s[i + 1] == '"') ++i, c = '"';
      if (c == '"') {
        t.kind = Tok::String;
        i = ReadString(line, s, i + 1, t.string);
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        t.kind = Tok::Number;
        size_t used = 0;
        // Base 0 reads "0x10" as 16 and "010" as 8. A value too large for stoll throws
        // std::out_of_range, which reaches ParseResourceScript.
        t.number = std::stoll(s.substr(i), &used, 0);
        i += used;
        while (i < s.size() && (s[i] == 'L' || s[i] == 'l' || s[i] == 'U' || s[i] == 'u')) ++i;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
        // Identifiers keep their spelling; only BEGIN and END are turned into block tokens, in any
        // case.
        t.text = s.substr(i, j - i);
        std::string upper = Upper(t.text);
        t.kind = upper == "BEGIN" ? Tok::Begin : upper == "END" ? Tok::EndBlock : Tok::Name;
        i = j;
      } else {
        switch (c) {
          case ',': t.kind = Tok::Comma; break;
          case '|': t.kind = Tok::Pipe; break;
          case '+': t.kind = Tok::Plus; break;
          case '-': t.kind = Tok::Minus; break;
          case '(': t.kind = Tok::LParen; break;
          case ')': t.kind = Tok::RParen; break;
          case '{': t.kind = Tok::Begin; break;
          case '}': t.kind = Tok::EndBlock; break;
          // Any other character ends the whole parse with its line number.
          default: throw ParseError{line, std::string("unexpected character '") + c + "'"};
        }
        ++i;
      }
      out.push_back(std::move(t));
    }
  }

  // Reads a string body after its opening quote; "" is a quote.
  static size_t ReadString(int line, const std::string& s, size_t i, std::u16string& out) {
    // Returns the index just past the closing quote. A string cannot span lines: reaching the end
    // of the line throws.
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // A doubled quote stands for one quote, so "say ""hi""" reads as say "hi".
        if (i + 1 < s.size() && s[i + 1] == '"') {
          out.push_back(u'"');
          i += 2;
          continue;
        }
        return i + 1;
      }
      if (c == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        switch (e) {
          case 'n': out.push_back(u'\n'); break;
          case 't': out.push_back(u'\t'); break;
          case 'r': out.push_back(u'\r'); break;
          case '\\': out.push_back(u'\\'); break;
          case '"': out.push_back(u'"'); break;
          // An unknown escape is kept as written, so \x41 stays the four characters \x41.
          default: out.push_back(u'\\'); out.push_back(static_cast<char16_t>(e)); break;
        }
        ++i;
        continue;
      }
      // Other bytes are decoded as UTF-8, one sequence at a time.
      AppendUtf8(out, s, i);
      ++i;
    }
    throw ParseError{line, "unterminated string"};
  }

  const std::vector<std::pair<int, std::string>>& lines_;
  bool inComment_ = false;
};

// A recursive descent parser over the token list. It builds the script's dialogs, strings and
// icons, and through Evaluate it also computes #define values.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::map<std::string, int64_t>& defines)
      : tokens_(std::move(tokens)), defines_(defines) {}

  // Reads statements until the End token; any error throws out as ParseError.
  ResourceScript Run() {
    while (Peek().kind != Tok::End) Statement();
    return std::move(script_);
  }

  // Evaluates one #define's tokens, or nothing when they are not a number.
  static std::optional<int64_t> Evaluate(std::vector<Token> tokens, const std::map<std::string, int64_t>& defines) {
    // A body that is not one whole number expression gives nullopt. Examples are a string, an
    // empty body, or trailing tokens such as "1 2".
    try {
      Parser p(std::move(tokens), defines);
      int64_t value = p.Expression();
      if (p.Peek().kind != Tok::End) return std::nullopt;
      return value;
    } catch (const ParseError&) {
      return std::nullopt;
    }
  }

 private:
  // Positions past the end clamp to the last token, which is End, so looking ahead never indexes
  // out of range.
  const Token& Peek(size_t ahead = 0) const {
    size_t at = pos_ + ahead;
    return tokens_[at < tokens_.size() ? at : tokens_.size() - 1];
  }
  Token Take() {
    Token t = Peek();
    // pos_ never moves past End. A loop that keeps asking for tokens at the end therefore meets
    // End and fails instead of running off the list.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  // The error carries the line of the token where parsing stopped.
  [[noreturn]] void Fail(const std::string& what) const { throw ParseError{Peek().line, what}; }
  bool IsName(const char* keyword, size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::Name && Upper(Peek(ahead).text) == keyword;
  }
  void Expect(Tok kind, const char* what) {
    if (Peek().kind != kind) Fail(std::string("expected ") + what);
    Take();
  }
  bool Accept(Tok kind) {
    if (Peek().kind != kind) return false;
    Take();
    return true;
  }

  // Handles a parenthesized expression, unary minus, a number, or a name. A name is looked up in
  // the #defines before the built-in symbols, so a #define overrides a built-in of the same name.
  int64_t Primary() {
    if (Accept(Tok::LParen)) {
      int64_t v = Expression();
      Expect(Tok::RParen, "')'");
      return v;
    }
    if (Accept(Tok::Minus)) return -Primary();
    if (Peek().kind == Tok::Number) return Take().number;
    if (Peek().kind == Tok::Name) {
      std::string name = Peek().text;
      if (auto it = defines_.find(name); it != defines_.end()) return Take(), it->second;
      if (auto known = ResourceSymbol(name)) return Take(), *known;
      Fail("unknown symbol " + name);
    }
    Fail("expected a number");
  }

  // Operators apply strictly left to right, with no precedence: "1 | 3 - 1" gives (1|3)-1 = 2,
  // where C would give 3.
  int64_t Expression() {
    int64_t v = Primary();
    for (;;) {
      if (Accept(Tok::Pipe)) v |= Primary();
      else if (Accept(Tok::Plus)) v += Primary();
      else if (Accept(Tok::Minus)) v -= Primary();
      else return v;
    }
  }

  // A style: `defaults` with the terms OR'ed in and NOT terms cleared.
  DWORD Style(DWORD defaults) {
    DWORD set = defaults;
    // Each term is a single Primary, so + and - are not accepted between style terms unless they
    // are in parentheses. With defaults WS_CHILD|WS_VISIBLE, "NOT WS_VISIBLE | WS_BORDER" gives
    // WS_CHILD|WS_BORDER.
    do {
      bool negate = false;
      if (IsName("NOT")) {
        Take();
        negate = true;
      }
      auto v = static_cast<DWORD>(Primary());
      if (negate) set &= ~v;
      else set |= v;
    } while (Accept(Tok::Pipe));
    return set;
  }

  // The 64-bit value is truncated to int.
  int Number() { return static_cast<int>(Expression()); }

  std::u16string String(const char* what) {
    if (Peek().kind != Tok::String) Fail(std::string("expected ") + what);
    return Take().string;
  }

  void Statement() {
    // A top-level LANGUAGE sets the language for every following resource until the next one.
    if (IsName("LANGUAGE")) {
      Take();
      language_ = Language();
      return;
    }
    if (IsName("STRINGTABLE")) {
      Take();
      StringTable();
      return;
    }
    if (Peek().kind != Tok::Number && Peek().kind != Tok::Name) Fail("expected a resource statement");
    // The id may be a name, but it must be a numeric #define or a built-in symbol; otherwise this
    // fails with "unknown symbol".
    int id = Number();
    if (IsName("DIALOGEX") || IsName("DIALOG")) {
      Take();
      Dialog(id);
    } else if (IsName("ICON")) {
      Take();
      IconResource icon;
      icon.id = id;
      icon.language = language_;
      std::u16string file = String("an icon file name");
      icon.file.assign(file.begin(), file.end());
      script_.icons.push_back(std::move(icon));
    } else {
      Fail("unsupported resource statement");
    }
  }

  // MAKELANGID packs the sublanguage into the high six bits above the ten-bit primary language.
  LANGID Language() {
    int primary = Number();
    Expect(Tok::Comma, "','");
    int sub = Number();
    return static_cast<LANGID>(MAKELANGID(primary, sub));
  }

  // LANGUAGE options before BEGIN apply to this table only; language_ is left unchanged.
  void StringTable() {
    LANGID language = language_;
    while (!Accept(Tok::Begin)) {
      if (IsName("LANGUAGE")) {
        Take();
        language = Language();
      } else {
        Fail("expected BEGIN");
      }
    }
    while (!Accept(Tok::EndBlock)) {
      StringResource entry;
      entry.language = language;
      int line = Peek().line;
      entry.id = static_cast<UINT>(Number());
      // The comma between id and text is optional.
      Accept(Tok::Comma);
      entry.text = String("a string");
      // FindString falls back across languages, so the language is checked again. Only the same id
      // in the same language is rejected, and the same id in another language is allowed.
      if (script_.FindString(entry.id, language) && script_.FindString(entry.id, language)->language == language)
        throw ParseError{line, "string " + std::to_string(entry.id) + " defined twice"};
      script_.strings.push_back(std::move(entry));
    }
  }

  // STYLE replaces the default style completely, while CAPTION adds WS_CAPTION. So a CAPTION
  // followed by a STYLE without WS_CAPTION loses it.
  void Dialog(int id) {
    DialogTemplate d;
    d.id = id;
    d.language = language_;
    d.style = WS_POPUP | WS_BORDER | WS_SYSMENU;
    d.x = Number();
    Expect(Tok::Comma, "','");
    d.y = Number();
    Expect(Tok::Comma, "','");
    d.cx = Number();
    Expect(Tok::Comma, "','");
    d.cy = Number();
    // The optional fifth number is parsed and discarded.
    if (Accept(Tok::Comma)) Number();  // help id
    // Options may come in any order up to BEGIN; reaching the end of the text fails as an
    // unexpected dialog option.
    while (Peek().kind != Tok::Begin) {
      if (IsName("STYLE")) {
        Take();
        d.style = Style(0);
      } else if (IsName("EXSTYLE")) {
        Take();
        d.exStyle = Style(0);
      } else if (IsName("CAPTION")) {
        Take();
        d.caption = String("a caption");
        d.style |= WS_CAPTION;
      } else if (IsName("FONT")) {
        Take();
        d.fontSize = Number();
        Expect(Tok::Comma, "','");
        // Any numbers after the font name are read and ignored.
        d.fontName = String("a font name");
        while (Accept(Tok::Comma)) Number();
      } else if (IsName("LANGUAGE")) {
        Take();
        d.language = Language();
      } else {
        Fail("unexpected dialog option");
      }
    }
    // Consumes the BEGIN token.
    Take();
    while (!Accept(Tok::EndBlock)) d.items.push_back(Control());
    // The duplicate check runs after the controls have been read, so its error reports the line
    // after END.
    for (const DialogTemplate& other : script_.dialogs)
      if (other.id == id && other.language == d.language) Fail("dialog " + std::to_string(id) + " defined twice");
    script_.dialogs.push_back(std::move(d));
  }

  // One row per short control statement: its keyword, the window class it makes, its default
  // style, and whether text comes before the id.
  struct ControlKind {
    const char* keyword;
    const char16_t* className;
    DWORD defaultStyle;
    bool hasText;
  };

  // Reads one control. The generic form is CONTROL text, id, class, style, x, y, cx, cy[,
  // exstyle]; the short forms come from kKinds.
  DialogItem Control() {
    static const ControlKind kKinds[] = {
        {"PUSHBUTTON", u"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, true},
        {"DEFPUSHBUTTON", u"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, true},
        {"CHECKBOX", u"BUTTON", BS_CHECKBOX | WS_TABSTOP, true},
        {"AUTOCHECKBOX", u"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, true},
        {"GROUPBOX", u"BUTTON", BS_GROUPBOX, true},
        {"LTEXT", u"STATIC", SS_LEFT | WS_GROUP, true},
        {"CTEXT", u"STATIC", SS_CENTER | WS_GROUP, true},
        {"RTEXT", u"STATIC", SS_RIGHT | WS_GROUP, true},
        {"COMBOBOX", u"COMBOBOX", CBS_SIMPLE | WS_TABSTOP, false},
    };
    const DWORD kImplied = WS_CHILD | WS_VISIBLE;
    DialogItem item;
    if (IsName("CONTROL")) {
      Take();
      // The text may be a string or a number; a number is parsed and dropped, and the text stays
      // empty.
      item.text = Peek().kind == Tok::String ? Take().string : std::u16string();
      if (item.text.empty() && Peek().kind != Tok::Comma) Number();  // an icon reference
      Expect(Tok::Comma, "','");
      item.id = Number();
      Expect(Tok::Comma, "','");
      if (Peek().kind == Tok::String) {
        item.className = Take().string;
      } else if (Peek().kind == Tok::Name) {
        // A bare class name is used as spelled; it is not looked up among the #defines.
        std::string name = Take().text;
        item.className.assign(name.begin(), name.end());
      } else {
        Fail("expected a class name");
      }
      Expect(Tok::Comma, "','");
      // The style starts from WS_CHILD|WS_VISIBLE, so NOT WS_VISIBLE can clear an implied bit.
      item.style = Style(kImplied);
      Expect(Tok::Comma, "','");
      Rectangle(item);
      if (Accept(Tok::Comma)) item.exStyle = Style(0);
      return item;
    }
    for (const ControlKind& kind : kKinds) {
      if (!IsName(kind.keyword)) continue;
      Take();
      // COMBOBOX is the only short form without text; the others take a string and then a comma.
      if (kind.hasText) {
        item.text = String("the control's text");
        Expect(Tok::Comma, "','");
      }
      item.className = kind.className;
      item.id = Number();
      Expect(Tok::Comma, "','");
      Rectangle(item);
      item.style = kImplied | kind.defaultStyle;
      // A given style is OR'ed onto the defaults, and NOT WS_TABSTOP removes a default bit.
      if (Accept(Tok::Comma)) item.style = Style(item.style);
      if (Accept(Tok::Comma)) item.exStyle = Style(0);
      return item;
    }
    // Ends the block with an error when the token is neither a known control nor END.
    Fail(Peek().kind == Tok::Name ? "unsupported control " + Peek().text : std::string("expected a control or END"));
  }

  // Reads the four position and size numbers, separated by commas.
  void Rectangle(DialogItem& item) {
    item.x = Number();
    Expect(Tok::Comma, "','");
    item.y = Number();
    Expect(Tok::Comma, "','");
    item.cx = Number();
    Expect(Tok::Comma, "','");
    item.cy = Number();
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  // Held by reference, so the defines must outlive the parser.
  const std::map<std::string, int64_t>& defines_;
  // Resources before any LANGUAGE statement are language-neutral.
  LANGID language_ = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
  ResourceScript script_;
};

// Only '/' separates folders: "rc/app.rc" gives "rc" and "app.rc" gives ".".
std::string Directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file is read in binary mode, so carriage returns are kept; the preprocessor strips them.
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

// The preprocessor: keeps the lines outside false conditionals, with their
// numbers, and collects #defines (also from local #include files).
class Preprocessor {
 public:
  // Holds only names whose body evaluated to a number.
  std::map<std::string, int64_t> defines;

  // With keepLines false, as for included files, only the #defines are collected and no lines are
  // output.
  void Run(const std::string& text, const std::string& name, bool keepLines,
           std::vector<std::pair<int, std::string>>* out) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Holds one flag per open conditional; a line is live only if every flag is true.
    std::vector<bool> active;  // one entry per open conditional
    auto live = [&] {
      for (bool a : active)
        if (!a) return false;
      return true;
    };
    while (std::getline(in, line)) {
      ++number;
      // Strips the \r of CRLF line endings.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] != '#') {
        if (keepLines && live()) out->push_back({number, line});
        continue;
      }
      std::istringstream directive(line.substr(first + 1));
      std::string word, rest;
      directive >> word;
      std::getline(directive, rest);
      size_t restStart = rest.find_first_not_of(" \t");
      rest = restStart == std::string::npos ? std::string() : rest.substr(restStart);
      // Conditionals are tracked even inside false regions, so nesting stays balanced. #else flips
      // only the innermost flag, and an outer false flag still keeps the lines out.
      if (word == "ifdef" || word == "ifndef") {
        // Only #defines count, not built-in symbols, so #ifdef WS_CHILD is false unless the script
        // defines it.
        bool defined = defines.count(Trim(rest)) != 0;
        active.push_back(word == "ifdef" ? defined : !defined);
      } else if (word == "if") {
        // #if is false only for the literal text "0"; any other text, such as "#if FOO", counts as
        // true.
        active.push_back(Trim(rest) != "0");
      } else if (word == "else") {
        if (active.empty()) throw ParseError{number, "#else without #if"};
        active.back() = !active.back();
      } else if (word == "endif") {
        if (active.empty()) throw ParseError{number, "#endif without #if"};
        active.pop_back();
      } else if (!live()) {
        continue;
      } else if (word == "define") {
        Define(number, rest);
      } else if (word == "undef") {
        defines.erase(Trim(rest));
      } else if (word == "include") {
        Include(number, rest, name);
      }  // #pragma and the rest change nothing the parser reads
    }
    // An open conditional at the end of the text is an error reported at the last line.
    if (!active.empty()) throw ParseError{number, "missing #endif"};
  }

 private:
  static std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    // Returns the text without leading and trailing blanks and tabs, or empty when it is all
    // blanks.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  }

  void Define(int number, const std::string& rest) {
    size_t end = 0;
    while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '_')) ++end;
    std::string name = rest.substr(0, end);
    if (name.empty()) throw ParseError{number, "#define without a name"};
    // The body is lexed before Evaluate's try block. So a character the lexer rejects fails the
    // whole script, while a body that lexes but is not a number is only skipped.
    std::vector<std::pair<int, std::string>> body{{number, rest.substr(end)}};
    // When the body is not a number, nothing is stored, so an earlier value of the same name stays
    // in place.
    if (auto value = Parser::Evaluate(Lexer(body).Run(), defines)) defines[name] = *value;
  }

  void Include(int number, const std::string& rest, const std::string& name) {
    // Only quoted names are read, relative to the folder of the including file.
    if (rest.empty() || rest[0] != '"') return;  // <system> headers: their names are built in
    size_t close = rest.find('"', 1);
    if (close == std::string::npos) throw ParseError{number, "bad #include"};
    std::string path = Directory(name) + "/" + rest.substr(1, close - 1);
    std::string text;
    if (!ReadText(path, &text)) throw ParseError{number, "cannot read " + path};
    // The nested run starts with a copy of the current #defines and hands its result back. An
    // included file sees earlier #defines, and its own includes resolve from its own folder.
    Preprocessor nested;
    nested.defines = defines;
    nested.Run(text, path, false, nullptr);
    defines = nested.defines;
  }
};

// The passes loosen step by step: exact match, same primary language, a neutral primary language,
// English (US), and finally any language.
bool LanguageMatches(LANGID have, LANGID want, int pass) {
  switch (pass) {
    case 0: return have == want;
    case 1: return PRIMARYLANGID(have) == PRIMARYLANGID(want);
    case 2: return PRIMARYLANGID(have) == LANG_NEUTRAL;
    case 3: return have == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    default: return true;
  }
}

// Returns the first resource, in script order, that matches in the earliest pass. A German
// (Germany) dialog is found for a German (Switzerland) request in pass 1 if no exact match exists.
template <typename T, typename Match>
const T* FindByLanguage(const std::vector<T>& all, LANGID language, Match match) {
  for (int pass = 0; pass < 5; ++pass)
    for (const T& r : all)
      if (match(r) && LanguageMatches(r.language, language, pass)) return &r;
  return nullptr;
}

}  // namespace

// A case-sensitive linear search of the built-in names.
std::optional<int64_t> ResourceSymbol(const std::string& name) {
  for (const Symbol& s : kSymbols)
    if (name == s.name) return s.value;
  return std::nullopt;
}

const DialogTemplate* ResourceScript::FindDialog(int id, LANGID language) const {
  return FindByLanguage(dialogs, language, [id](const DialogTemplate& d) { return d.id == id; });
}

const StringResource* ResourceScript::FindString(UINT id, LANGID language) const {
  return FindByLanguage(strings, language, [id](const StringResource& s) { return s.id == id; });
}

// Icons ignore language: the first icon with the id is returned.
const IconResource* ResourceScript::FindIcon(int id) const {
  for (const IconResource& icon : icons)
    if (icon.id == id) return &icon;
  return nullptr;
}

// A ParseError is reported as "name:line: message"; any other exception has no line number.
ParseResult ParseResourceScript(const std::string& text, const std::string& name) {
  ParseResult result;
  try {
    Preprocessor pre;
    std::vector<std::pair<int, std::string>> lines;
    pre.Run(text, name, true, &lines);
    // `pre` lives until the statement ends, so the parser's reference to its #defines stays valid.
    result.script = Parser(Lexer(lines).Run(), pre.defines).Run();
    result.ok = true;
  } catch (const ParseError& e) {
    result.error = name + ":" + std::to_string(e.line) + ": " + e.what;
  } catch (const std::exception& e) {  // a number too large for stoll
    result.error = name + ": " + e.what();
  }
  return result;
}

ParseResult LoadResourceScript(const std::string& path) {
  std::string text;
  if (!ReadText(path, &text)) {
    ParseResult result;
    result.error = path + ": cannot read";
    return result;
  }
  // The path is passed on as the name, so quoted #include files resolve relative to the script's
  // folder.
  return ParseResourceScript(text, path);
}

}  // namespace sim::ui
