// tvr-highlight: highlights source text for tvr's code views in 256 terminal colours.
//
// Requests and answers over the standard streams, one at a time:
//   request:  "HL1 <path bytes> <text bytes>\n" <path> <text>
//   answer:   "OK <bytes>\n" <the text highlighted, line for line>  or  "NO\n" when no
//             syntax definition fits the file
// Colours are foreground only, each run closed by "\033[39m". The program ends at the end
// of its input or at a malformed request.
#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

#include <QColor>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace KSH = KSyntaxHighlighting;

namespace {

// The nearest colour of the 256-colour palette (the 6x6x6 cube and the grey ramp).
int paletteIndex(const QColor& c) {
  static const int levels[6] = {0, 95, 135, 175, 215, 255};
  auto nearestLevel = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(levels[i] - v) < std::abs(levels[best] - v)) best = i;
    }
    return best;
  };
  int r = nearestLevel(c.red()), g = nearestLevel(c.green()), b = nearestLevel(c.blue());
  auto dist = [&](int R, int G, int B) {
    return (R - c.red()) * (R - c.red()) + (G - c.green()) * (G - c.green()) + (B - c.blue()) * (B - c.blue());
  };
  int cubeDist = dist(levels[r], levels[g], levels[b]);
  int avg = (c.red() + c.green() + c.blue()) / 3;
  int grey = std::clamp((avg - 8 + 5) / 10, 0, 23);
  int gv = 8 + grey * 10;
  if (dist(gv, gv, gv) < cubeDist) return 232 + grey;
  return 16 + 36 * r + 6 * g + b;
}

class AnsiHighlighter : public KSH::AbstractHighlighter {
 public:
  // Highlights the lines of `text` (split at "\n", every element kept) and joins them again.
  std::string Highlight(const QString& text) {
    std::string out;
    KSH::State state;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      line_ = &lines[i];
      runs_.clear();
      state = highlightLine(QStringView(lines[i]), state);
      emitLine(out);
    }
    return out;
  }

 protected:
  void applyFormat(int offset, int length, const KSH::Format& format) override {
    int colour = -1;
    if (!format.isDefaultTextStyle(theme()) && format.hasTextColor(theme())) {
      QColor c = format.textColor(theme());
      if (c.rgb() != QColor(theme().textColor(KSH::Theme::Normal)).rgb()) colour = paletteIndex(c);
    }
    runs_.push_back({offset, length, colour});
  }

 private:
  struct Span {
    int offset, length, colour;
  };

  void emitLine(std::string& out) {
    const QString& line = *line_;
    int pos = 0, current = -1;
    auto setColour = [&](int colour) {
      if (colour == current) return;
      if (colour < 0) {
        out += "\033[39m";
      } else {
        out += "\033[38;5;" + std::to_string(colour) + "m";
      }
      current = colour;
    };
    std::sort(runs_.begin(), runs_.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
    for (const Span& r : runs_) {
      int start = std::max(r.offset, pos);
      int end = std::min(r.offset + r.length, static_cast<int>(line.size()));
      if (end <= start) continue;
      if (start > pos) {
        setColour(-1);
        out += line.mid(pos, start - pos).toStdString();
      }
      setColour(r.colour);
      out += line.mid(start, end - start).toStdString();
      pos = end;
    }
    if (pos < line.size()) {
      setColour(-1);
      out += line.mid(pos).toStdString();
    }
    if (current >= 0) out += "\033[39m";
  }

  const QString* line_ = nullptr;
  std::vector<Span> runs_;
};

QString lower(const QString& s) { return s.toLower(); }

// The syntax definition for a path: by its extension (a definition's name or file
// pattern), by its base name, then by a "#!" line at the start of the text.
KSH::Definition pickDefinition(KSH::Repository& repo, const std::string& pathUtf8, const QString& text) {
  QString path = QString::fromStdString(pathUtf8);
  int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  QString base = path.mid(slash + 1);
  int dot = base.lastIndexOf(QLatin1Char('.'));
  auto usable = [](const KSH::Definition& d) { return d.isValid() && d.name() != QLatin1String("None"); };
  if (dot >= 0) {
    QString ext = lower(base.mid(dot));
    KSH::Definition d = repo.definitionForFileName(QStringLiteral("file") + ext);
    if (usable(d)) return d;
    QString bare = ext.mid(1);
    for (const auto& def : repo.definitions()) {
      if (lower(def.name()) == bare && usable(def)) return def;
    }
  }
  if (!base.isEmpty()) {
    KSH::Definition d = repo.definitionForFileName(base);
    if (usable(d)) return d;
  }
  if (text.startsWith(QLatin1String("#!"))) {
    QString first = text.section(QLatin1Char('\n'), 0, 0).mid(2).trimmed();
    QStringList words = first.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString prog = words.isEmpty() ? QString() : words[0].section(QLatin1Char('/'), -1);
    if (prog == QLatin1String("env") && words.size() > 1) prog = words[1];
    static const std::pair<const char*, const char*> interpreters[] = {
        {"python", "Python"}, {"bash", "Bash"}, {"sh", "Bash"},     {"dash", "Bash"},
        {"zsh", "Zsh"},       {"node", "JavaScript"}, {"perl", "Perl"}, {"ruby", "Ruby"}};
    for (const auto& [name, def] : interpreters) {
      if (prog.startsWith(QLatin1String(name))) {
        KSH::Definition d = repo.definitionForName(QLatin1String(def));
        if (usable(d)) return d;
      }
    }
  }
  return {};
}

bool readExactly(std::string& out, std::size_t n) {
  out.resize(n);
  return n == 0 || std::fread(out.data(), 1, n, stdin) == n;
}

bool readHeader(std::size_t& pathLen, std::size_t& textLen) {
  std::string line;
  for (int c = std::getchar(); c != '\n'; c = std::getchar()) {
    if (c == EOF || line.size() > 64) return false;
    line += static_cast<char>(c);
  }
  unsigned long long p = 0, t = 0;
  char tail = 0;
  if (std::sscanf(line.c_str(), "HL1 %llu %llu%c", &p, &t, &tail) != 2) return false;
  if (p > (1u << 16) || t > (64u << 20)) return false;
  pathLen = p;
  textLen = t;
  return true;
}

}  // namespace

int main() {
  KSH::Repository repo;
  KSH::Theme theme = repo.theme(QStringLiteral("Monokai"));
  if (!theme.isValid()) theme = repo.defaultTheme(KSH::Repository::DarkTheme);
  AnsiHighlighter hl;
  hl.setTheme(theme);
  for (;;) {
    std::size_t pathLen = 0, textLen = 0;
    if (!readHeader(pathLen, textLen)) return 0;
    std::string path, text;
    if (!readExactly(path, pathLen) || !readExactly(text, textLen)) return 0;
    QString qtext = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    KSH::Definition def = pickDefinition(repo, path, qtext);
    if (!def.isValid()) {
      std::fputs("NO\n", stdout);
    } else {
      hl.setDefinition(def);
      std::string out = hl.Highlight(qtext);
      std::fprintf(stdout, "OK %zu\n", out.size());
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    std::fflush(stdout);
  }
}
