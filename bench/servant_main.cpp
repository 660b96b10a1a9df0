// SPDX-License-Identifier: MIT
// ambrix-bench-servant: the benchmark servant in a process of its own, on
// loopback. Prints "port <n>" once it listens and stops when its standard
// input closes, so it never outlives the benchmark that started it.
//
//   ambrix-bench-servant [--threads=N]   N: server thread pool size (default 16)
#include "bench_servant.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string threads = "16";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = argv[i] + 10;

    Ice::InitializationData init;
    init.properties = Ice::createProperties();
    init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
    init.properties->setProperty("Ice.Warn.Connections", "0");
    init.properties->setProperty("Ice.MessageSizeMax", "0");
    init.properties->setProperty("Ice.ThreadPool.Server.Size", threads);
    init.properties->setProperty("Ice.ThreadPool.Server.SizeMax", threads);
    Ice::CommunicatorHolder communicator(init);

    Ice::ObjectAdapterPtr adapter =
        communicator->createObjectAdapterWithEndpoints("Bench", "tcp -h 127.0.0.1 -p 0");
    adapter->add(new bench::BenchServant(), Ice::stringToIdentity("IdentityManager"));
    adapter->activate();
    Ice::IPEndpointInfoPtr info = Ice::IPEndpointInfoPtr::dynamicCast(adapter->getEndpoints().at(0)->getInfo());
    std::printf("port %d\n", info->port);
    std::fflush(stdout);

    std::thread watcher([&] {
        char buffer[64];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
        communicator->shutdown();
    });
    communicator->waitForShutdown();
    watcher.join();
    return 0;
}
