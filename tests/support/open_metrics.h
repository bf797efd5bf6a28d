// A reader of the OpenMetrics text format for the tests, strict where a
// scraper would refuse an exposition: every family typed before its samples
// and never reopened, sample names of the family's type, units in the name,
// label values quoted and escaped, no series twice, histograms cumulative up
// to a +Inf bucket that equals their count, and "# EOF" at the end.
#ifndef VANTOR_TESTS_SUPPORT_OPEN_METRICS_H
#define VANTOR_TESTS_SUPPORT_OPEN_METRICS_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::test {

using MetricLabels = std::map<std::string, std::string>;

struct MetricSample {
    std::string name; // with its suffix, e.g. "x_total", "x_bucket"
    MetricLabels labels;
    double value = 0;
};

struct MetricFamily {
    std::string name;
    std::string type;
    std::string unit;
    std::string help;
    std::vector<MetricSample> samples;
};

struct Exposition {
    std::vector<MetricFamily> families;
    std::string error; // empty when the text is well formed

    const MetricFamily *Family(const std::string &name) const {
        for (const MetricFamily &family : families)
            if (family.name == name)
                return &family;
        return nullptr;
    }
    // The value of the sample of that name whose labels include `labels`.
    std::optional<double> Value(const std::string &sample, const MetricLabels &labels = {}) const {
        for (const MetricFamily &family : families)
            for (const MetricSample &s : family.samples) {
                bool match = s.name == sample;
                for (const auto &label : labels) {
                    const auto it = s.labels.find(label.first);
                    match = match && it != s.labels.end() && it->second == label.second;
                }
                if (match)
                    return s.value;
            }
        return std::nullopt;
    }
};

namespace open_metrics {

inline const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
inline const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

inline std::vector<std::string> Suffixes(const std::string &type) {
    if (type == "counter")
        return {"_total", "_created"};
    if (type == "histogram")
        return {"_bucket", "_count", "_sum", "_created"};
    return {""};
}

inline bool ParseValue(const std::string &text, double *value) {
    if (text == "NaN" || text == "+Inf" || text == "-Inf") {
        *value = text == "NaN" ? NAN : text == "+Inf" ? INFINITY : -INFINITY;
        return true;
    }
    static const std::regex number("[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    if (!std::regex_match(text, number))
        return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

// `{a="1",b="x\"y"}` from `at`; false on any departure from the format.
inline bool ParseLabels(const std::string &line, std::size_t &at, MetricLabels *labels) {
    ++at; // '{'
    while (at < line.size() && line[at] != '}') {
        const std::size_t eq = line.find('=', at);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"')
            return false;
        const std::string name = line.substr(at, eq - at);
        if (!std::regex_match(name, kLabelName) || labels->count(name))
            return false;
        std::string value;
        std::size_t i = eq + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\') {
                value += line[i];
                continue;
            }
            if (++i >= line.size())
                return false;
            if (line[i] == 'n')
                value += '\n';
            else if (line[i] == '\\' || line[i] == '"')
                value += line[i];
            else
                return false;
        }
        if (i >= line.size())
            return false;
        (*labels)[name] = value;
        at = i + 1;
        if (at < line.size() && line[at] == ',')
            ++at;
    }
    if (at >= line.size())
        return false;
    ++at; // '}'
    return true;
}

// Buckets of each series of a histogram, by labels other than "le".
inline std::string CheckHistogram(const MetricFamily &family) {
    std::map<MetricLabels, std::vector<std::pair<double, double>>> buckets;
    std::map<MetricLabels, double> counts;
    for (const MetricSample &s : family.samples) {
        MetricLabels series = s.labels;
        if (s.name == family.name + "_bucket") {
            const auto le = series.find("le");
            double bound = 0;
            if (le == series.end() || !ParseValue(le->second, &bound))
                return "a bucket of " + family.name + " without a number in \"le\"";
            series.erase("le");
            buckets[series].emplace_back(bound, s.value);
        } else if (s.name == family.name + "_count") {
            counts[series] = s.value;
        }
    }
    for (const auto &series : buckets) {
        const auto &b = series.second;
        for (std::size_t i = 1; i < b.size(); ++i)
            if (b[i].first <= b[i - 1].first || b[i].second < b[i - 1].second)
                return family.name + ": buckets out of order or not cumulative";
        if (b.empty() || !std::isinf(b.back().first))
            return family.name + ": no +Inf bucket";
        if (!counts.count(series.first) || counts[series.first] != b.back().second)
            return family.name + ": _count is not the +Inf bucket";
    }
    return "";
}

} // namespace open_metrics

inline Exposition ParseOpenMetrics(const std::string &text) {
    using namespace open_metrics;
    Exposition out;
    const auto fail = [&out](const std::string &why, const std::string &line) {
        if (out.error.empty())
            out.error = why + ": " + line;
        return out;
    };
    if (text.size() < 6 || text.compare(text.size() - 6, 6, "# EOF\n") != 0)
        return fail("does not end with # EOF",
                    text.substr(text.size() > 40 ? text.size() - 40 : 0));
    std::set<std::string> names;
    std::set<std::pair<std::string, MetricLabels>> series;
    std::istringstream lines(text.substr(0, text.size() - 6));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            std::istringstream words(line.substr(2));
            std::string keyword, name, rest;
            words >> keyword >> name;
            std::getline(words, rest);
            if (!rest.empty() && rest[0] == ' ')
                rest.erase(0, 1);
            if (keyword == "TYPE") {
                static const std::set<std::string> types{"counter",        "gauge",    "histogram",
                                                         "summary",        "stateset", "info",
                                                         "gaugehistogram", "unknown"};
                if (!std::regex_match(name, kName) || !types.count(rest) || names.count(name))
                    return fail("bad or repeated TYPE", line);
                names.insert(name);
                out.families.push_back({name, rest, "", "", {}});
                continue;
            }
            if (out.families.empty() || out.families.back().name != name)
                return fail("metadata for another family than the last TYPE", line);
            if (keyword == "UNIT") {
                const std::string end = "_" + rest;
                if (rest.empty() || name.size() <= end.size() ||
                    name.compare(name.size() - end.size(), end.size(), end) != 0)
                    return fail("the family's name does not end in its unit", line);
                out.families.back().unit = rest;
            } else if (keyword == "HELP") {
                out.families.back().help = rest;
            } else {
                return fail("unknown comment", line);
            }
            continue;
        }
        std::size_t at = line.find_first_of("{ ");
        if (at == std::string::npos || out.families.empty())
            return fail("a sample without a family", line);
        MetricSample sample;
        sample.name = line.substr(0, at);
        if (line[at] == '{' && !ParseLabels(line, at, &sample.labels))
            return fail("bad labels", line);
        if (at >= line.size() || line[at] != ' ' || !ParseValue(line.substr(at + 1), &sample.value))
            return fail("bad value", line);
        MetricFamily &family = out.families.back();
        bool named = false;
        for (const std::string &suffix : Suffixes(family.type))
            named = named || sample.name == family.name + suffix;
        if (!named)
            return fail("a sample not of the last family's type and name", line);
        if (family.type == "counter" && !(sample.value >= 0))
            return fail("a counter below 0", line);
        if (!series.insert({sample.name, sample.labels}).second)
            return fail("a series given twice", line);
        family.samples.push_back(sample);
    }
    for (const MetricFamily &family : out.families)
        if (family.type == "histogram") {
            const std::string problem = CheckHistogram(family);
            if (!problem.empty())
                return fail(problem, family.name);
        }
    return out;
}

} // namespace vantor::test

#endif
