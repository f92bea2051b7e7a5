# Read by CTest after the cluster tests are discovered: gtest_discover_tests
# cannot hand a list of labels on, so they get both here. Each test runs three
# nodes with JetStream, whose leader elections a busy machine slows: one
# cluster at a time in a suite.
if(cluster_e2e_test_TESTS)
  set_tests_properties(${cluster_e2e_test_TESTS} PROPERTIES LABELS "e2e;nats" RESOURCE_LOCK nats_cluster)
endif()
