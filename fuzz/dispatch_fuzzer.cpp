// SPDX-License-Identifier: MIT
// The reference service's request handling under arbitrary parameter bytes.
// The servant runs on a store seeded with the example directory; each input
// picks an operation (any of the contract's, or Ice's own) and carries the
// bytes of its parameters, delivered through the middleware's dispatch by a
// collocated ice_invoke. Half of the inputs start with a valid client
// identifier, so that the bytes after it reach the operations' own checks.
// A refusal (a middleware error) is the expected answer; a crash, a
// sanitizer report or a hang is a finding.
#include "contract_operations.h"
#include "IdentityManagerI.h"
#include "passwords.h"
#include "seed.h"
#include "store.h"

#include <Ice/Ice.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ambrix::server;

namespace {

// Beyond the contract's operations: the middleware's own, and one that does
// not exist.
const char* const OTHER_OPERATIONS[] = {"ice_isA", "ice_ping", "ice_id", "ice_ids", "noSuchOperation"};
constexpr std::size_t CONTRACT_COUNT = sizeof support::CONTRACT_OPERATIONS / sizeof support::CONTRACT_OPERATIONS[0];
constexpr std::size_t OPERATION_COUNT = CONTRACT_COUNT + sizeof OTHER_OPERATIONS / sizeof OTHER_OPERATIONS[0];

const char* operationAt(std::size_t i) {
    return i < CONTRACT_COUNT ? support::CONTRACT_OPERATIONS[i] : OTHER_OPERATIONS[i - CONTRACT_COUNT];
}

Ice::CommunicatorPtr communicator;
Ice::ObjectPrx servant;
std::unique_ptr<Store> store;
std::vector<Ice::Byte> clientIdBytes;  // the marshalled identifier

void appendString(std::vector<Ice::Byte>& out, const std::string& text) {
    if (text.size() < 255) {
        out.push_back(static_cast<Ice::Byte>(text.size()));
    } else {
        out.push_back(255);
        Ice::Int n = static_cast<Ice::Int>(text.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<Ice::Byte>(n >> (8 * i)));
    }
    out.insert(out.end(), text.begin(), text.end());
}

// Parameters wrapped in an encapsulation of encoding 1.0.
std::vector<Ice::Byte> encapsulate(const std::vector<Ice::Byte>& params) {
    std::vector<Ice::Byte> out;
    const Ice::Int size = static_cast<Ice::Int>(params.size() + 6);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<Ice::Byte>(size >> (8 * i)));
    out.push_back(1);
    out.push_back(0);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

std::string workDir;

// At exit: the communicator is destroyed and the store removed.
void tearDown() {
    servant = 0;
    if (communicator) communicator->destroy();
    communicator = 0;
    store.reset();
    std::string command = "rm -rf '" + workDir + "'";
    if (std::system(command.c_str()) != 0) std::perror("rm");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/ambrix-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    workDir = dir;
    std::atexit(tearDown);
    initCrypto();

    Ice::InitializationData init;
    init.properties = Ice::createProperties();
    init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
    init.properties->setProperty("Ice.Warn.Dispatch", "0");
    init.properties->setProperty("Ice.Warn.Connections", "0");
    init.properties->setProperty("Ambrix.Account.fuzz", hashPassword("fuzz-password", HashCost::Min));
    init.properties->setProperty("Ambrix.LoginURL", "https://sso.example/login");
    communicator = Ice::initialize(init);

    store.reset(new Store(std::string(dir) + "/store.db"));
    importSeed(*store, AMBRIX_SEED_FILE, HashCost::Min);

    Ice::ObjectAdapterPtr adapter = communicator->createObjectAdapterWithEndpoints("Fuzz", "tcp -h 127.0.0.1 -p 0");
    servant = adapter->add(new IdentityManagerI(*store, ServiceSettings::fromProperties(init.properties)),
                           Ice::stringToIdentity("IdentityManager"));
    adapter->activate();

    // One real authentication, whose identifier later inputs may start with.
    std::vector<Ice::Byte> params, out;
    appendString(params, "");
    for (const char* member : {"", "", "fuzz", "fuzz-password"}) appendString(params, member);
    if (!servant->ice_invoke("setAuthIdentity", Ice::Normal, encapsulate(params), out)) std::abort();
    Ice::InputStream answer(communicator, Ice::Encoding_1_0, out);
    answer.startEncapsulation();
    std::string clientId;
    answer.read(clientId);
    if (clientId.empty()) std::abort();
    appendString(clientIdBytes, clientId);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const char* operation = operationAt(data[0] % OPERATION_COUNT);
    const unsigned flags = data[1];
    std::vector<Ice::Byte> params;
    if (flags & 1) params = clientIdBytes;
    params.insert(params.end(), data + 2, data + size);

    // Mostly well-formed encapsulations; sometimes the bytes as they are.
    const std::vector<Ice::Byte> inParams = (flags & 2) ? params : encapsulate(params);
    const Ice::OperationMode mode = (flags & 4) ? Ice::Idempotent : Ice::Normal;
    std::vector<Ice::Byte> out;
    try {
        servant->ice_invoke(operation, mode, inParams, out);
    } catch (const Ice::Exception&) {
        // a refusal
    }
    return 0;
}
