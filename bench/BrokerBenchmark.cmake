# The broker program's rendezvous against the raw XPC request round trip.
# The benchmark connects as the product's application, which the broker admits.
vornex_benchmark(BrokerBenchmark SOURCES BrokerBenchmark.cpp LIBS ZKBroker ZKFoundationXPC PlatformXPC)
vornex_embed_bundle(BrokerBenchmark TEAM 4RWN7XQ2PL IDENTIFIER com.orvane.vornex.app)
add_dependencies(BrokerBenchmark com.orvane.vornex.app.launchservice.broker)
target_compile_definitions(BrokerBenchmark PRIVATE
  BROKER_PROGRAM="$<TARGET_FILE:com.orvane.vornex.app.launchservice.broker>")
