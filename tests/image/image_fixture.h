// The register image room with a settings record, and helpers that speak in
// the host's terms (address texts, value bytes in hex).
#ifndef VANTOR_TESTS_IMAGE_FIXTURE_H
#define VANTOR_TESTS_IMAGE_FIXTURE_H

#include "image/register_store.h"
#include "vars/address_conversion.h"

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
    bool Multi() const { return info.multiStation != 0; }

    QByteArray Read(int area, const char *address, int count, int station = 1) {
        QByteArray out;
        EXPECT_EQ(store->GetRegisterData(Multi(), area, QString::fromLatin1(address), station, out,
                                         count),
                  1);
        return out;
    }

    // A host write into the store alone, as SetRegisterData makes it when
    // writes are not queued: 0 for an invalid address text.
    int Write(int area, const char *address, const QByteArray &values, int count, int station = 1) {
        const int32_t converted = vantor::vars::ConvertPlcAddress(area, address);
        if (converted < 0)
            return 0;
        Apply(area, converted, values, count, station);
        return 1;
    }

    // A write straight into the store, bypassing address texts.
    void Apply(int area, int address, const QByteArray &value, int count, int station = 1) {
        PlcVar var{};
        var.area = area;
        var.address = address;
        var.station = station;
        var.count = count;
        var.value = value;
        store->ApplyWrite(Multi(), var);
    }

    // Stores a read reply's data as reply handling does; `data` may hold
    // fewer than the `length` bytes asked for.
    void Decode(int area, int address, int64_t length, const QByteArray &data, int station = 1) {
        store->DecodeReply(Multi(),
                           {station, area, address, length, data.constData(), data.size()});
    }

    std::optional<QByteArray> Cell(int station, int area, int address) const {
        return store->CellContent(station, area, address);
    }

    std::unique_ptr<vantor::image::RegisterStore> store =
        std::make_unique<vantor::image::RegisterStore>();
    ComInfo info{};
};

#endif
