"""Native inner loops of vantrel."""
