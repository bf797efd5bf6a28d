// Variables for the tests, written as --var takes them.
#ifndef VANTOR_TESTS_POLL_VARIABLE_SPECS_H
#define VANTOR_TESTS_POLL_VARIABLE_SPECS_H

#include "config/variables.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor::poll {

inline QList<Variable> Vars(const std::vector<const char *> &specs) {
    QList<Variable> vars;
    for (const char *spec : specs) {
        Variable var;
        QString error;
        EXPECT_TRUE(ParseVariableOption(QString::fromLatin1(spec), &var, &error))
            << error.toStdString();
        vars << var;
    }
    return vars;
}

} // namespace vantor::poll

#endif
