"""Named actions: records, registry and the step executor."""
