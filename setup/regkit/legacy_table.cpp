// The rows of the earlier players. The other firms' rows and the product
// name exceptions come with the product's setup data; the rows here are the
// chip maker's own reference players. Empty rows are passed over.
#include "setup/regkit/legacy_table.h"

const LegacyPlayerRow LegacyPlayerTable[kLegacyPlayerRows] = {
    {"{8CBEE35D-B1E7-468E-A77B-FD4EEBC2EAC5}", "{B81E9942-FD52-4E5A-A84D-9745D3E94E1D}", "VELQUIST", "VQMP8200"},
    {"{C190D29B-DDF6-4018-B895-8CE00CCF6B7F}", "{0CED2EB1-5A91-4D4E-90F8-C9ED2079512F}", "VELQUIST", "VQMP8210"},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {},
    // Rows without an uninstall key.
    {"00000000-0000-0000-0000-000000000000", "", "", ""},
    {"00000000-0000-0000-0000-000000000000", "", "", ""},
    {"00000000-0000-0000-0000-000000000000", "", "", ""},
    {"00000000-0000-0000-0000-000000000000", "", "", ""},
};

const ProductNamePair kReportedProductNames[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
const ProductNamePair kWorkingProductName = {nullptr, nullptr};
const char* const kTwoLevelProduct = nullptr;
