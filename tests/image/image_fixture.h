// A driver object with its own settings record, and helpers that speak in
// the host's terms (address texts, value bytes in hex).
#ifndef VANTOR_TESTS_IMAGE_FIXTURE_H
#define VANTOR_TESTS_IMAGE_FIXTURE_H

#include "driver/vantor_core9.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>

inline QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray bytes;
    for (int v : values)
        bytes.append(char(v));
    return bytes;
}

inline std::string Hex(const QByteArray &bytes) { return bytes.toHex(' ').toStdString(); }

class ImageFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        info.maxUnitsPerRequest = 4;
        info.defaultStation = 7;
        core->SetComInfo(&info);
    }

    QByteArray Read(int area, const char *address, int count, int station = 1) {
        QByteArray out;
        EXPECT_EQ(core->GetRegisterData(area, QString::fromLatin1(address), station, out, count),
                  1);
        return out;
    }

    int Write(int area, const char *address, const QByteArray &values, int count, int station = 1) {
        return core->SetRegisterData(QStringLiteral("var"), area, QString::fromLatin1(address),
                                     station, values, count, 3, 42);
    }

    // A write straight into the store, bypassing address texts.
    void Apply(int area, int address, const QByteArray &value, int count, int station = 1) {
        PlcVar var{};
        var.area = area;
        var.address = address;
        var.station = station;
        var.count = count;
        var.value = value;
        core->ApplyWrite(var);
    }

    std::optional<RegisterDataCell> Cell(int station, int area, int address) const {
        return core->registerDataList.FindCell(station, area, address);
    }

    std::unique_ptr<VantorCore9> core = std::make_unique<VantorCore9>();
    ComInfo info{};
};

#endif
