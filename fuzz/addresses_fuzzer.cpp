// Any address text and any area code into the address conversion, through the
// export as a host calls it and through the function the driver uses inside.
// Texts built around known numbers must convert to those numbers; any other
// text must at least give the same answer both ways and keep the rule that a
// bit address needs a point.
#include "vars/address_conversion.h"

#include <vantorcore9/vantorcore9.h>

#include "fuzz_input.h"
#include "require.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using vantor::vars::ConvertPlcAddress;

bool FitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() &&
           value <= std::numeric_limits<int32_t>::max();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const int32_t area = in.Flag() ? in.Byte() % 5 : in.Number();
    const bool bitArea = area >= 0 && area <= 2;
    const uint8_t form = in.Byte() % 3;

    QString text;
    int64_t expected = 0;
    bool known = false;
    if (form == 0) {
        const int32_t byte = in.Number(), bit = in.Number();
        text = QString::number(byte) + QLatin1Char('.') + QString::number(bit);
        expected = bitArea ? int64_t(byte) * 8 + bit : 0; // "1.5" is no number for toInt
        known = !bitArea || FitsInt32(expected);
    } else if (form == 1) {
        const int32_t number = in.Number();
        text = QString::number(number);
        expected = bitArea ? -1 : number / 2;
        known = true;
    } else {
        text = in.AddressText();
    }

    const int32_t inside = ConvertPlcAddress(area, text);
    const int32_t exported = PLCAddressChangeIntef(area, text);
    Require(inside == exported, "the export and the driver convert alike");
    if (known)
        Require(inside == expected, "a text around known numbers converts to them");
    if (bitArea && !text.contains(QLatin1Char('.')))
        Require(inside == -1, "a bit address without a point is invalid");
    return 0;
}
