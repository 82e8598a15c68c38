// The entry of "/hero-deck.bundle.js": defines `hero-deck` and `__heroDeckApps` once per page.
import { defineHeroDeck } from './element';

defineHeroDeck();
