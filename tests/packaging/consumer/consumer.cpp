// SPDX-License-Identifier: MIT
// A C++ program against the installed library that uses both of its
// interfaces: the contract's classes over its own Ice communicator, and the
// C functions. Both must answer for the same user (the contract in UTF-8,
// the C interface in GB2312).
//   consumer_cxx <client.properties> <userId>
#include <IdentityManager.h>
#include <Ice/Ice.h>
#include <ambrix_im.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace contract = com::kelvane::is::ambrix;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <client.properties> <userId>\n";
        return 2;
    }
    std::string fromContract;
    try {
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->load(argv[1]);
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        Ice::CommunicatorHolder ice(init);
        contract::IdentityManagerPrx manager = contract::IdentityManagerPrx::checkedCast(
            ice->propertyToProxy("IdentityManager.Proxy"));
        if (!manager) {
            std::cerr << "not an IdentityManager\n";
            return 1;
        }
        contract::AuthIdentity account;
        account.userName = init.properties->getProperty("abx.UserName");
        account.password = init.properties->getProperty("abx.Password");
        const std::string clientID = manager->setAuthIdentity("", account);
        fromContract = manager->getUserNameByID(clientID, argv[2]);
        // A contract class built on this side of the library.
        contract::IdentityPtr identity = new contract::Identity(argv[2], fromContract);
        std::cout << "contract: " << identity->ice_id() << " " << identity->name << "\n";
        manager->destroyAtuthIdentity(clientID);
    } catch (const Ice::Exception& e) {
        std::cerr << "contract call failed: " << e << "\n";
        return 1;
    }

    char* fromC = abx_GetUserNameByID(argv[2]);
    const bool answered = fromC != nullptr && !fromContract.empty();
    std::cout << "c api: " << (fromC ? fromC : "(null)") << "\n";
    abx_FreeString(fromC);
    abx_Destory();
    return answered ? 0 : 1;
}
